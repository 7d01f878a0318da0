#include "memory/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fsutil/project_dir.h"
#include "memory/memory_internal.h"

namespace tidewell::memory {
namespace {

constexpr std::string_view kPlainTextWarning =
    "contexto.mem is plain text: imported as historical summary (it will be rewritten in JSON "
    "format)";

// The one table of journal kinds and their stored names.
constexpr std::pair<JournalKind, std::string_view> kJournalKinds[] = {
    {JournalKind::None, ""},
    {JournalKind::Session, "session"},
    {JournalKind::Tool, "tool"},
    {JournalKind::Change, "change"},
    {JournalKind::Denied, "denied"},
    {JournalKind::Error, "error"},
    {JournalKind::Answer, "answer"},
    {JournalKind::Status, "status"},
    {JournalKind::Conflict, "conflict"},
    {JournalKind::Compaction, "compaction"},
};

// --- decoding ------------------------------------------------------------------------------

std::string keyName(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

Error wrongType(std::string_view name, std::string_view want) {
  return Error::Msg(fmt::format("\"{}\" is not {}", name, want));
}

// The value of `key` in `obj`, or nullptr when it is missing or null (the default stays).
const json* field(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readString(const json& obj, std::string_view key, std::string_view where,
                        std::string& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return wrongType(keyName(where, key), "a string");
  out = v->get<std::string>();
  return {};
}

Result<void> readInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return {};
  bool fits = v->is_number_integer() &&
              !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX});
  if (!fits) return wrongType(key, "an integer");
  out = v->get<int64_t>();
  return {};
}

Result<void> readBool(const json& obj, std::string_view key, std::string_view where, bool& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return wrongType(keyName(where, key), "true or false");
  out = v->get<bool>();
  return {};
}

Result<void> readTime(const json& obj, std::string_view key, std::string_view where,
                      timeutil::ZonedTime& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return {};
  std::string name = keyName(where, key);
  if (!v->is_string()) return wrongType(name, "a timestamp");
  Result<timeutil::ZonedTime> t = timeutil::ParseRFC3339Zoned(v->get_ref<const std::string&>());
  if (!t.ok()) return t.error().Wrap(fmt::format("\"{}\"", name));
  out = *t;
  return {};
}

// A list of texts; a null item is an empty text.
Result<void> readStrings(const json& obj, std::string_view key, std::string_view where,
                         std::vector<std::string>& out) {
  const json* v = field(obj, key);
  if (v == nullptr) return {};
  std::string name = keyName(where, key);
  if (!v->is_array()) return wrongType(name, "a list of strings");
  out.clear();
  for (const json& item : *v) {
    if (!item.is_null() && !item.is_string()) return wrongType(name, "a list of strings");
    out.push_back(item.is_null() ? std::string() : item.get<std::string>());
  }
  return {};
}

Result<JournalEntry> decodeJournalEntry(const json& v, const std::string& where) {
  JournalEntry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return wrongType(where, "an object");
  TIDEWELL_TRY(readTime(v, "time", where, e.time));
  TIDEWELL_TRY(readString(v, "task", where, e.task));
  std::string kind;
  TIDEWELL_TRY(readString(v, "kind", where, kind));
  std::optional<JournalKind> known = JournalKindFromName(kind);
  if (!known) return wrongType(keyName(where, "kind"), "a known kind");
  e.kind = *known;
  TIDEWELL_TRY(readString(v, "text", where, e.text));
  TIDEWELL_TRY(readStrings(v, "files", where, e.files));
  TIDEWELL_TRY(readStrings(v, "backups", where, e.backups));
  TIDEWELL_TRY(readBool(v, "summarized", where, e.summarized));
  return e;
}

Result<void> decodeJournal(const json& obj, std::vector<JournalEntry>& out) {
  const json* v = field(obj, "journal");
  if (v == nullptr) return {};
  if (!v->is_array()) return wrongType("journal", "a list");
  for (size_t i = 0; i < v->size(); ++i) {
    TIDEWELL_ASSIGN_OR_RETURN(JournalEntry e,
                              decodeJournalEntry((*v)[i], fmt::format("journal[{}]", i)));
    out.push_back(std::move(e));
  }
  return {};
}

Result<TaskRecord> decodeTaskRecord(const json& v, const std::string& where) {
  TaskRecord r;
  if (v.is_null()) return r;
  if (!v.is_object()) return wrongType(where, "an object");
  TIDEWELL_TRY(readString(v, "status", where, r.status));
  TIDEWELL_TRY(readString(v, "hash", where, r.hash));
  TIDEWELL_TRY(readTime(v, "updated", where, r.updated));
  return r;
}

Result<void> decodeTasks(const json& obj, std::map<std::string, TaskRecord>& out) {
  const json* v = field(obj, "tasks");
  if (v == nullptr) return {};
  if (!v->is_object()) return wrongType("tasks", "an object");
  for (const auto& [name, record] : v->items()) {
    TIDEWELL_ASSIGN_OR_RETURN(out[name], decodeTaskRecord(record, fmt::format("tasks.{}", name)));
  }
  return {};
}

Result<void> decodeRecent(const json& obj, std::vector<llm::Message>& out) {
  const json* v = field(obj, "recent");
  if (v == nullptr) return {};
  Result<std::vector<llm::Message>> messages = llm::MessagesFromJSON(*v);
  if (!messages.ok()) return messages.error().Wrap("\"recent\"");
  out = std::move(messages).value();
  return {};
}

// --- encoding ------------------------------------------------------------------------------
// The file is written as text, in the layout of an indented dump (two spaces per level, ": "
// after keys), without building a JSON value of the whole state first: a save comes after every
// task step, and the state holds up to maxRecentMessages messages and maxJournal entries.

// s passed through redact; s itself when there is no redactor or an empty one (which masks
// nothing), else the redacted text, kept in holder.
std::string_view applyRedact(const Redactor* redact, std::string_view s, std::string& holder) {
  if (redact == nullptr || !*redact) return s;
  holder = (*redact)(s);
  return holder;
}

// Writes the members of one JSON object or list at one indentation level.
class Writer {
 public:
  Writer(std::string& out, int level) : out_(out), level_(level) {}

  // The start of the next member: a comma after the previous one, a new line, the indentation
  // and, for an object member, the key.
  Writer& Key(std::string_view key) {
    Item();
    AppendJSONString(out_, key);
    out_ += ": ";
    return *this;
  }
  Writer& Item() {
    if (count_++ > 0) out_ += ',';
    out_ += '\n';
    out_.append(static_cast<size_t>(level_) * 2, ' ');
    return *this;
  }
  void String(std::string_view value) { AppendJSONString(out_, value); }
  // A value already in its stored form at this level.
  void Raw(std::string_view encoded) { out_ += encoded; }
  void Int(int64_t value) { out_ += fmt::format("{}", value); }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  // An object or a list whose members fill writes at the next level; "{}" or "[]" when it
  // writes none.
  template <class Fill>
  void Nested(char open, char close, Fill fill) {
    out_ += open;
    Writer inner(out_, level_ + 1);
    fill(inner);
    if (inner.count_ > 0) {
      out_ += '\n';
      out_.append(static_cast<size_t>(level_) * 2, ' ');
    }
    out_ += close;
  }
  template <class Fill>
  void Object(Fill fill) {
    Nested('{', '}', fill);
  }
  template <class Fill>
  void List(Fill fill) {
    Nested('[', ']', fill);
  }

 private:
  std::string& out_;
  int level_;
  int count_ = 0;
};

void stringList(Writer& w, const std::vector<std::string>& items) {
  w.List([&](Writer& l) {
    for (const std::string& item : items) l.Item().String(item);
  });
}

// The stored form of one message: with a redactor, its content redacted and clipped and its
// tool-call arguments redacted.
void writeMessage(Writer& w, const llm::Message& m, const Redactor* redact) {
  w.Object([&](Writer& o) {
    o.Key("role").String(m.role);
    if (redact == nullptr) {
      o.Key("content").String(m.content);
    } else {
      std::string redacted;
      o.Key("content").String(text::ClipBytesNoting(applyRedact(redact, m.content, redacted),
                                                    maxPersistedChars, "\n[... ",
                                                    " bytes not persisted ...]"));
    }
    if (!m.name.empty()) o.Key("name").String(m.name);
    if (!m.toolCalls.empty()) {
      o.Key("tool_calls").List([&](Writer& l) {
        for (const llm::ToolCall& call : m.toolCalls) {
          l.Item().Object([&](Writer& c) {
            c.Key("id").String(call.id);
            c.Key("type").String(call.type);
            c.Key("function").Object([&](Writer& f) {
              f.Key("name").String(call.function.name);
              std::string redacted;
              f.Key("arguments").String(applyRedact(redact, call.function.arguments, redacted));
            });
          });
        }
      });
    }
    if (!m.toolCallID.empty()) o.Key("tool_call_id").String(m.toolCallID);
  });
}

void writeJournalEntry(Writer& w, const JournalEntry& e, const Redactor* redact) {
  w.Object([&](Writer& o) {
    o.Key("time").String(timeutil::RFC3339Nano(e.time));
    if (!e.task.empty()) o.Key("task").String(e.task);
    o.Key("kind").String(JournalKindName(e.kind));
    std::string redacted;
    o.Key("text").String(applyRedact(redact, e.text, redacted));
    if (!e.files.empty()) stringList(o.Key("files"), e.files);
    if (!e.backups.empty()) stringList(o.Key("backups"), e.backups);
    if (e.summarized) o.Key("summarized").Bool(true);
  });
}

}  // namespace

// The kept forms of the last save (old) and those of the save being encoded (fresh).
struct SaveCacheAccess {
  using Journal = SaveCache::Journal;
  using Message = SaveCache::Message;

  std::vector<Journal> oldJournal;
  std::vector<Message> oldRecent;
  size_t journalAt = 0;  // where the search for the next entry begins in oldJournal
  size_t recentAt = 0;
  std::vector<Journal> freshJournal;
  std::vector<Message> freshRecent;

  // Entries and messages are removed at the front of their lists and in places (trim) and added
  // at the end, so the kept form of the next one is looked for from just after the last one
  // found, a few places ahead at most; the cheap members are compared first.
  static constexpr size_t lookAhead = 64;

  Journal* journalFor(const JournalEntry& e) {
    for (size_t k = journalAt; k < oldJournal.size() && k < journalAt + lookAhead; ++k) {
      const JournalEntry& o = oldJournal[k].entry;
      if (o.time == e.time && o.summarized == e.summarized && o.kind == e.kind && o == e) {
        journalAt = k + 1;
        return &oldJournal[k];
      }
    }
    return nullptr;
  }

  Message* recentFor(const llm::Message& m) {
    for (size_t k = recentAt; k < oldRecent.size() && k < recentAt + lookAhead; ++k) {
      const llm::Message& o = oldRecent[k].message;
      if (o.content.size() == m.content.size() && o.toolCalls.size() == m.toolCalls.size() &&
          o == m) {
        recentAt = k + 1;
        return &oldRecent[k];
      }
    }
    return nullptr;
  }

  static bool masksNothing(const SaveCache& cache) {
    return cache.told_ && cache.token_ == nullptr;
  }

  // Takes the kept forms out of cache for one save, and puts this save's back.
  void take(SaveCache& cache) {
    oldJournal = std::move(cache.journal_);
    oldRecent = std::move(cache.recent_);
  }
  void keep(SaveCache& cache) {
    cache.journal_ = std::move(freshJournal);
    cache.recent_ = std::move(freshRecent);
  }

  // Before an encoding of the same state again (with fewer messages): what the last one found
  // or made is what this one looks in.
  void restart() {
    if (!freshJournal.empty() || !freshRecent.empty()) {
      oldJournal = std::move(freshJournal);
      oldRecent = std::move(freshRecent);
    }
    journalAt = 0;
    recentAt = 0;
    freshJournal.clear();
    freshRecent.clear();
  }
};

void SaveCache::Under(std::shared_ptr<const void> token) {
  if (told_ && token == token_) return;
  told_ = true;
  token_ = std::move(token);
  journal_.clear();
  recent_.clear();
}

namespace {

// The bytes of a message's texts that a kept copy would add.
size_t messageBytes(const llm::Message& m) {
  size_t n = m.content.size() + m.name.size() + m.toolCallID.size();
  for (const llm::ToolCall& c : m.toolCalls) n += c.function.arguments.size() + c.id.size();
  return n;
}

// The stored form of one list item at level 2 (the members of the top object's lists), taken
// from the kept forms when there is one and kept for the next save when it may be.
template <class Item, class Kept, class Write>
void cachedItem(Writer& list, const Item& item, Kept* kept, std::vector<Kept>* fresh, bool keep,
                Write write) {
  list.Item();
  if (fresh == nullptr) {
    write(list);
    return;
  }
  if (kept != nullptr) {
    list.Raw(kept->text);
    fresh->push_back(std::move(*kept));  // found once only: the search moves past it
    return;
  }
  std::string text;
  Writer alone(text, 2);
  write(alone);
  list.Raw(text);
  if (keep) fresh->push_back({item, std::move(text)});
}

// The file bytes of a state; with a redactor, every text that may carry a secret passes through
// it on the way (the live state is not copied, nor changed). With a cache, the kept forms of
// unchanged entries and messages are used and this encoding's forms are collected.
std::string encodeState(const State& st, const Redactor* redact, size_t skipRecent = 0,
                        SaveCacheAccess* cache = nullptr) {
  if (cache != nullptr) cache->restart();
  std::string out;
  Writer top(out, 0);
  top.Object([&](Writer& o) {
    o.Key("version").Int(st.version);
    o.Key("updated").String(timeutil::RFC3339Nano(st.updated));
    std::string redacted;
    o.Key("summary").String(applyRedact(redact, st.summary, redacted));
    o.Key("compactions").Int(st.compactions);
    if (st.recent.size() > skipRecent) {
      o.Key("recent").List([&](Writer& l) {
        for (size_t i = skipRecent; i < st.recent.size(); ++i) {
          const llm::Message& m = st.recent[i];
          cachedItem(l, m, cache != nullptr ? cache->recentFor(m) : nullptr,
                     cache != nullptr ? &cache->freshRecent : nullptr,
                     messageBytes(m) <= SaveCache::keptMessageBytes,
                     [&m, redact](Writer& w) { writeMessage(w, m, redact); });
        }
      });
    }
    if (!st.journal.empty()) {
      o.Key("journal").List([&](Writer& l) {
        for (const JournalEntry& e : st.journal) {
          cachedItem(l, e, cache != nullptr ? cache->journalFor(e) : nullptr,
                     cache != nullptr ? &cache->freshJournal : nullptr, true,
                     [&e, redact](Writer& w) { writeJournalEntry(w, e, redact); });
        }
      });
    }
    if (!st.tasks.empty()) {
      o.Key("tasks").Object([&](Writer& t) {
        for (const auto& task : st.tasks) {  // std::map keeps the names in byte order
          const auto& r = task.second;       // (a structured binding cannot be captured)
          t.Key(task.first).Object([&](Writer& record) {
            record.Key("status").String(r.status);
            record.Key("hash").String(r.hash);
            record.Key("updated").String(timeutil::RFC3339Nano(r.updated));
          });
        }
      });
    }
  });
  out += '\n';
  return out;
}

}  // namespace

std::string_view JournalKindName(JournalKind kind) {
  for (const auto& [k, name] : kJournalKinds) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<JournalKind> JournalKindFromName(std::string_view name) {
  for (const auto& [k, n] : kJournalKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

State NewState() { return State{}; }

Result<State> DecodeState(std::string_view text) {
  Result<json> parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const json& obj = *parsed;
  if (!obj.is_object()) return Error::Msg("the top level is not an object");
  State st = NewState();
  TIDEWELL_TRY(readInt(obj, "version", st.version));
  TIDEWELL_TRY(readTime(obj, "updated", "", st.updated));
  TIDEWELL_TRY(readString(obj, "summary", "", st.summary));
  TIDEWELL_TRY(readInt(obj, "compactions", st.compactions));
  TIDEWELL_TRY(decodeRecent(obj, st.recent));
  TIDEWELL_TRY(decodeJournal(obj, st.journal));
  TIDEWELL_TRY(decodeTasks(obj, st.tasks));
  return st;
}

ParsedState ParseStateText(std::string_view content) {
  ParsedState out;
  out.st = NewState();
  std::string_view trimmed = text::TrimSpace(content);
  if (trimmed.empty()) return out;
  if (!trimmed.starts_with('{')) {
    out.st.summary = std::string(trimmed);
    out.warning = std::string(kPlainTextWarning);
    return out;
  }
  // A hand-edited file may hold bytes that are not UTF-8; they become U+FFFD rather than
  // making the whole file unreadable.
  Result<State> decoded = DecodeState(text::ToValidUTF8(trimmed));
  if (!decoded.ok()) {
    out.damage = decoded.error().Message();
  } else if (decoded->version > StateVersion) {
    out.damage = "unsupported version";
  } else {
    out.st = std::move(decoded).value();
  }
  return out;
}

namespace {

// The parent directory of a path given whole, held open for the operations on its file.
Result<std::shared_ptr<const fsutil::ProjectDir>> parentDir(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return fsutil::ProjectDir::Open(dir.empty() ? std::filesystem::path(".") : dir);
}

// The content of the state file, or the reason it is damaged when it is larger than any state
// a save writes (read no further than that, so a huge file costs neither time nor memory).
struct ReadState {
  std::string content;
  std::string damage;
};

Result<ReadState> readBounded(const fsutil::ProjectDir& dir, std::string_view name) {
  TIDEWELL_ASSIGN_OR_RETURN(UniqueFd fd, dir.OpenFile(name, O_RDONLY));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "");
  auto tooLarge = [](uint64_t size) {
    return ReadState{"", fmt::format("file is {} bytes, more than the {} bytes of a saved state",
                                     size, maxStateFileBytes)};
  };
  if (static_cast<uint64_t>(st.st_size) > maxStateFileBytes) return tooLarge(st.st_size);
  ReadState out;
  out.content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == out.content.size()) {
      if (have > maxStateFileBytes) return tooLarge(have);  // it grew while being read
      out.content.resize(std::min(have * 2, maxStateFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), out.content.data() + have, out.content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "");
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.content.resize(have);
  return out;
}

}  // namespace

Result<LoadedState> LoadState(const fsutil::ProjectDir& dir, std::string_view name,
                              timeutil::TimePoint now) {
  std::filesystem::path path = dir.Path(name);
  Result<ReadState> read = readBounded(dir, name);
  if (!read.ok() && read.error().Is(ErrorKind::NotFound)) return LoadedState{NewState(), ""};
  if (!read.ok()) return read.error().Wrap(fmt::format("failed to read {}", path.string()));
  ParsedState parsed;
  if (read->damage.empty()) {
    parsed = ParseStateText(read->content);
  } else {
    parsed.damage = std::move(read->damage);
  }
  if (parsed.damage.empty()) return LoadedState{std::move(parsed.st), std::move(parsed.warning)};

  std::string aside = std::string(name) + ".corrupt-" + timeutil::FileStamp(now);
  Result<void> moved = dir.Rename(name, aside);
  if (!moved.ok()) {
    Error cause =
        moved.error().Wrap(fmt::format("rename {} {}", path.string(), dir.Path(aside).string()));
    return cause.WrapAs(
        fmt::format("contexto.mem is unreadable ({}) and could not be moved aside: {}",
                    parsed.damage, cause.Message()));
  }
  return LoadedState{
      NewState(),
      fmt::format("contexto.mem could not be parsed ({}); moved to {} and starting fresh",
                  parsed.damage, dir.Path(aside).string())};
}

Result<LoadedState> LoadState(const std::filesystem::path& path, timeutil::TimePoint now) {
  Result<std::shared_ptr<const fsutil::ProjectDir>> dir = parentDir(path);
  if (!dir.ok()) {
    if (dir.error().Is(ErrorKind::NotFound)) return LoadedState{NewState(), ""};
    return dir.error().Wrap(fmt::format("failed to read {}", path.string()));
  }
  return LoadState(**dir, path.filename().string(), now);
}

std::string EncodeState(const State& st) { return encodeState(st, nullptr); }

namespace {

Result<void> save(State& st, const fsutil::ProjectDir& dir, std::string_view name,
                  const Redactor& redact, SaveCacheAccess* cache) {
  std::string bytes = encodeState(st, &redact, 0, cache);
  // Tool-call arguments are kept whole, so many large calls could outgrow what a load reads:
  // the oldest messages give way first, since the summary and the records matter more.
  for (size_t skip = 0; bytes.size() > maxStateFileBytes && skip < st.recent.size();) {
    skip += std::max<size_t>(1, (st.recent.size() - skip) / 4);
    bytes = encodeState(st, &redact, skip, cache);
  }
  Result<bool> written = dir.WriteAtomic(name, bytes, 0600);
  if (!written.ok()) return written.error().Wrap("failed to save " + dir.Path(name).string());
  return {};
}

}  // namespace

Result<void> State::Save(const fsutil::ProjectDir& dir, std::string_view name,
                         const Redactor& redact, timeutil::TimePoint now) {
  version = StateVersion;
  updated = now;
  trim();
  return save(*this, dir, name, redact, nullptr);
}

Result<void> State::Save(const fsutil::ProjectDir& dir, std::string_view name,
                         const Redactor& redact, timeutil::TimePoint now, SaveCache& cache) {
  version = StateVersion;
  updated = now;
  trim();
  SaveCacheAccess access;
  access.take(cache);
  // Before the first secret the redactor masks nothing: an empty one spares a copy of each text.
  static const Redactor masksNothing;
  Result<void> saved =
      save(*this, dir, name, access.masksNothing(cache) ? masksNothing : redact, &access);
  // The forms are right whether or not the file could be written.
  access.keep(cache);
  return saved;
}

Result<void> State::Save(const std::filesystem::path& path, const Redactor& redact,
                         timeutil::TimePoint now) {
  Result<std::shared_ptr<const fsutil::ProjectDir>> dir = parentDir(path);
  if (!dir.ok()) return dir.error().Wrap("failed to save " + path.string());
  return Save(**dir, path.filename().string(), redact, now);
}

void State::AddJournal(JournalEntry entry, timeutil::TimePoint now) {
  if (entry.time.time == timeutil::TimePoint{}) entry.time = now;
  journal.push_back(std::move(entry));
}

std::vector<JournalEntry> State::Unsummarized() const {
  std::vector<JournalEntry> out;
  for (const JournalEntry& e : journal) {
    if (!e.summarized) out.push_back(e);
  }
  return out;
}

void State::MarkSummarized() {
  for (JournalEntry& e : journal) e.summarized = true;
}

void State::trim() {
  if (recent.size() > maxRecentMessages) {
    recent.erase(recent.begin(), recent.end() - maxRecentMessages);
  }
  if (journal.size() <= maxJournal) return;
  // Summarized entries are already in the summary, so they go first, oldest first.
  size_t excess = journal.size() - maxJournal;
  std::vector<JournalEntry> kept;
  kept.reserve(journal.size() - excess);
  for (JournalEntry& e : journal) {
    if (excess > 0 && e.summarized) {
      --excess;
      continue;
    }
    kept.push_back(std::move(e));
  }
  if (kept.size() > maxJournal) kept.erase(kept.begin(), kept.end() - maxJournal);
  journal = std::move(kept);
}

std::string FormatJournal(std::span<const JournalEntry> entries) {
  std::string out;
  for (const JournalEntry& e : entries) {
    out += fmt::format("{} [{}]", timeutil::RFC3339(e.time), JournalKindName(e.kind));
    if (!e.task.empty()) out += fmt::format(" ({})", e.task);
    out += fmt::format(" {}", e.text);
    if (!e.files.empty()) out += fmt::format(" files={}", fmt::join(e.files, ","));
    if (!e.backups.empty()) out += fmt::format(" backups={}", fmt::join(e.backups, ","));
    out += '\n';
  }
  return out;
}

}  // namespace tidewell::memory
