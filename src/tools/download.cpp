/*
 * Downloads a URL to a file and puts it under its final name only after the transfer, the flush to
 * disk and any digest check have succeeded. DownloadTool::Run settles everything that can be
 * refused early: capabilities, URL, size limit, destination and expected digest, which may come
 * from a published list read by findChecksum. It then backs up what it will replace and calls
 * fetchToFile, which streams the body into a temporary file beside the destination while
 * BackgroundHasher digests the same bytes on its own thread. The failures before the rename
 * discard the temporary file and leave the destination as it was.
 */
#include "tools/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "fsutil/fsutil.h"
#include "fsutil/project_dir.h"
#include "http/url.h"
#include "policy/guard.h"
#include "policy/policy.h"
#include "tools/file_change.h"
#include "tools/tool_internal.h"
#include "tools/web.h"

namespace tidewell::tools {
namespace {

namespace fs = std::filesystem;

// Matches a digest, white space, an optional "*" and a file name. The length of the digest, 64 or
// 128 digits, is what tells the algorithm. The static is compiled on first use and then shared.
const RE2& gnuSumRe() {
  static const RE2 re("^([0-9a-fA-F]{64}|[0-9a-fA-F]{128})\\s+\\*?(.+)$");
  return re;
}
// Here the algorithm is named on the line and the digest comes last, so the groups are algorithm,
// file, digest, unlike gnuSumRe, where the digest is first.
const RE2& bsdSumRe() {
  static const RE2 re("^(SHA256|SHA512)\\s*\\((.+)\\)\\s*=\\s*([0-9a-fA-F]+)$");
  return re;
}

// True for an empty string, so callers test the length as well. The cast matters because isxdigit
// is undefined for negative char values.
bool allHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Lists may give names with directories: "./dist/app.tgz" yields "app.tgz". A name without a slash
// comes back whole.
std::string lastElement(std::string_view p) {
  p = text::TrimSpace(p);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Reads errno, so call it straight after the failed call, before discard() or anything else that
// could overwrite it.
Error writeError(const std::string& path) { return Error::FromErrno(errno, path); }

// SHA-256 (and SHA-512 when asked for) of the bytes given, computed on a thread of its own so that
// hashing a large download costs the transfer no time: the bytes are copied into blocks that
// the thread takes in order. At most a few blocks wait, so memory stays bounded whatever the
// size; blocks are reused.
class BackgroundHasher {
 public:
  explicit BackgroundHasher(bool withSha512)
      : sha256_(hash::Hasher::Sha256()),
        sha512_(withSha512 ? hash::Hasher::Sha512() : nullptr),
        thread_([this] { work(); }) {}
  // Joins the thread on early returns too, since destroying a joinable std::thread ends the
  // process. Blocks still waiting are hashed first.
  ~BackgroundHasher() { stop(); }
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  // Cuts the input into blocks of exactly blockBytes: 600 KiB given at once hands over two blocks
  // of 256 KiB and keeps 88 KiB in filling_ for the next call. Only the caller's thread touches
  // filling_, so no lock is needed here.
  void Update(std::string_view data) {
    while (!data.empty()) {
      if (filling_.capacity() < blockBytes) filling_.reserve(blockBytes);
      size_t n = std::min(data.size(), blockBytes - filling_.size());
      filling_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (filling_.size() == blockBytes) handOver();
    }
  }

  // The lower-case hex digests by algorithm name ("sha256", and "sha512" when asked for).
  std::map<std::string, std::string> Finish() {
    // Passes on the last, partly filled block. stop() then joins the thread, after which the
    // hashers can be read without the lock. Call it once, after the last Update.
    handOver();
    stop();
    std::map<std::string, std::string> digests;
    digests["sha256"] = sha256_->HexDigest();
    if (sha512_) digests["sha512"] = sha512_->HexDigest();
    return digests;
  }

 private:
  static constexpr size_t blockBytes = 256 << 10;
  // Bounds both waiting_ and spare_. With one block being filled and one being hashed, that makes
  // at most ten blocks, about 2.5 MiB.
  static constexpr size_t maxWaiting = 4;

  void handOver() {
    if (filling_.empty()) return;
    std::unique_lock lock(mu_);
    // When the hashing falls behind by maxWaiting blocks, the caller waits here, which slows the
    // transfer instead of using more memory.
    changed_.wait(lock, [this] { return waiting_.size() < maxWaiting; });
    waiting_.push_back(std::move(filling_));
    // A moved-from string has an unspecified value, so it is reset before a spare block, if there
    // is one, takes its place.
    filling_ = std::string();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    changed_.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
      // Leaves only when the queue is empty, so a stop request still lets the blocks handed over
      // earlier be hashed.
      if (waiting_.empty()) return;
      std::string block = std::move(waiting_.front());
      waiting_.pop_front();
      // Taking a block frees a place, which a caller blocked in handOver() may be waiting for. One
      // condition variable serves both directions, hence notify_all.
      changed_.notify_all();
      // Hashing runs without the lock so the caller can queue more blocks meanwhile. The order of
      // the bytes is kept because this thread alone takes blocks, from the front.
      lock.unlock();
      sha256_->Update(block);
      if (sha512_) sha512_->Update(block);
      // Clearing keeps the capacity, so a reused block needs no new allocation.
      block.clear();
      lock.lock();
      if (spare_.size() < maxWaiting) spare_.push_back(std::move(block));
    }
  }

  void stop() {
    {
      // Set under the mutex so that the change cannot fall between the worker's test of the
      // condition and its sleep, which would lose the wake-up.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    // Finish() and the destructor both get here; the second call finds nothing to join.
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<hash::Hasher> sha256_;
  std::unique_ptr<hash::Hasher> sha512_;
  std::string filling_;  // the block being filled, owned by the caller's thread
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;  // blocks handed over, in order
  std::vector<std::string> spare_;   // hashed blocks, for reuse
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace

// Any algorithm name other than "sha512" is held to the 64 digits of SHA-256.
bool validDigest(std::string_view algo, std::string_view d) {
  size_t want = algo == "sha512" ? 128 : 64;
  return d.size() == want && allHex(d);
}

std::string algoFor(std::string_view digest) { return digest.size() == 128 ? "sha512" : "sha256"; }

// Finds the digest listed for name. The first line that names the file wins, in either format.
// Without one, a bare digest is accepted if it is the only one in the content, as in a list made
// for a single file; two bare digests are ambiguous and give a result with ok unset. Digests are
// returned in lower case for exact comparison.
ListedChecksum findChecksum(std::string_view content, std::string_view name) {
  std::vector<std::string> lone;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    // An overlong line ends the scan, but a bare digest found before it can still be used.
    if (nl - pos > 65536) break;
    std::string_view line = text::TrimSpace(content.substr(pos, nl - pos));
    pos = nl + 1;
    re2::StringPiece in(line.data(), line.size());
    std::string digest, file, algo;
    if (RE2::FullMatch(in, gnuSumRe(), &digest, &file) && lastElement(file) == name) {
      return {algoFor(digest), text::ToLower(digest), true};
    }
    if (RE2::FullMatch(in, bsdSumRe(), &algo, &file, &digest) && lastElement(file) == name) {
      return {text::ToLower(algo), text::ToLower(digest), true};
    }
    if ((line.size() == 64 || line.size() == 128) && allHex(line)) lone.emplace_back(line);
  }
  if (lone.size() == 1) return {algoFor(lone[0]), text::ToLower(lone[0]), true};
  return {};
}

// Gives the last element of the URL's decoded path, without the query: "/a/app%201.0.tgz?x=1"
// gives "app 1.0.tgz". Decoding comes before the split, so an encoded slash separates elements
// too, and the result contains no slash. An unparsable URL, a path ending in a slash, "." and ".."
// all give "download".
std::string fileNameFromURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string raw(url);
  char* path = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK ||
      path == nullptr) {
    return "download";
  }
  std::string p(path);
  // libcurl allocated the path, so it is copied first and then released with curl_free.
  curl_free(path);
  std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

namespace {

// The name of path relative to the project's root when it is under .agent, the program's own
// directory, and env.projectDir is set: such files are made through it, never through a link,
// and belong to the project's owner.
std::optional<std::string> ownName(const Env& env, const fs::path& path) {
  if (env.projectDir == nullptr) return std::nullopt;
  std::optional<std::string> rel = env.projectDir->Relative(path);
  // The slash in the prefix keeps siblings such as ".agentx" from counting as the program's own
  // directory.
  if (rel && (*rel == ".agent" || rel->starts_with(".agent/"))) return rel;
  return std::nullopt;
}

// Makes the destination's directory: the program's own ones with mode 0700 (see ownName),
// others by path with mode 0755.
tidewell::Result<void> makeDestDir(const Env& env, const fs::path& dir) {
  if (std::optional<std::string> rel = ownName(env, dir)) return env.projectDir->MakeDirs(*rel);
  return makeDirs(dir.string(), 0755);
}

}  // namespace

// Fetches url into dest, replacing what is there. An empty want skips the digest check; otherwise
// algo must be "sha256" or "sha512" and want must be lower case, because the comparison is exact.
// The directory of dest must already exist.
tidewell::Result<Fetched> fetchToFile(const Context& ctx, const Env& env, std::string_view url,
                                      const std::string& dest, int64_t limit,
                                      std::chrono::seconds timeout, std::string_view algo,
                                      std::string_view want) {
  auto [deadline, cancel] = Context::WithTimeout(ctx, timeout);
  fs::path destPath(dest);
  std::string tmpPath;
  UniqueFd fd;
  int64_t copied = 0;
  BackgroundHasher hasher(algo == "sha512");
  bool sinkFailed = false;  // the transfer was stopped here, not by the network

  const std::optional<std::string> ownDest = ownName(env, destPath);
  std::string tmpRel;  // with ownDest: the temporary file's name relative to the project
  // Creates the temporary file on demand: at the first body data of a 200 answer, or after the
  // transfer if the body was empty. Error answers therefore leave nothing on disk.
  auto open = [&]() -> tidewell::Result<void> {
    if (ownDest) {
      std::string parent = fs::path(*ownDest).parent_path().string();
      // O_EXCL refuses a name that is already taken, and then another random number is tried.
      // Other errors end the loop at once.
      for (int attempt = 0; attempt < 100; ++attempt) {
        tmpRel = fmt::format("{}/.{}.tidewell-dl-{}", parent, destPath.filename().string(),
                             arc4random());
        tidewell::Result<UniqueFd> made =
            env.projectDir->OpenFile(tmpRel, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (made.ok()) {
          fd = std::move(made).value();
          tmpPath = env.projectDir->Path(tmpRel).string();
          return {};
        }
        const ErrnoDetail* code = made.error().Find<ErrnoDetail>();
        if (code != nullptr && code->code == EEXIST) continue;
        // A link in the way is named by the message itself.
        bool named = code != nullptr && (code->code == ELOOP || code->code == EMLINK);
        Error e = named ? made.error() : made.error().Wrap(env.projectDir->Path(tmpRel).string());
        // Cleared because nothing was created under this name, so discard() must not try to remove
        // it.
        tmpRel.clear();
        return e.WrapAs("failed to create temporary file: " + e.Message());
      }
      tmpRel.clear();
      return Error::Msg("failed to create temporary file: no unused name found");
    }
    // Placed in the destination's directory so that the final rename stays within one file system
    // and replaces the name in a single step. mkstemp fills in the X characters in place, so
    // tmpPath then holds the real name.
    tmpPath =
        (destPath.parent_path() / ("." + destPath.filename().string() + ".tidewell-dl-XXXXXX"))
            .string();
    fd = UniqueFd(::mkstemp(tmpPath.data()));
    if (!fd.valid()) {
      Error e = Error::FromErrno(errno, tmpPath);
      tmpPath.clear();
      return e.WrapAs("failed to create temporary file: " + e.Message());
    }
    return {};
  };
  // Closes the file and removes it by the route that created it. tmpRel is tested first because
  // tmpPath is set in both cases. Does nothing to the disk if no file was made.
  auto discard = [&] {
    fd = UniqueFd();
    if (!tmpRel.empty()) {
      std::ignore = env.projectDir->Remove(tmpRel);
    } else if (!tmpPath.empty()) {
      ::unlink(tmpPath.c_str());
    }
  };

  http::Request req = webRequest(std::string(url), env, "");
  req.bodySink = [&](const http::Response& head, std::string_view data) -> tidewell::Result<void> {
    // Returning success lets the request run to its end; the final status is judged after Do()
    // returns.
    if (head.status != 200) return {};  // a redirect's or an error page's body
    if (!fd.valid()) {
      std::string declared = head.HeaderValue("Content-Length");
      // Refuses a file declared too large before creating anything. With a Content-Encoding the
      // declared length counts encoded bytes, so it is not used, and the running total below
      // decides.
      if (!declared.empty() && head.HeaderValue("Content-Encoding").empty()) {
        int64_t n = std::strtoll(declared.c_str(), nullptr, 10);
        if (n > limit) {
          sinkFailed = true;
          return Error::Msg(
              fmt::format("file is {} bytes, above the limit of {} (MAX_DOWNLOAD_SIZE)", n, limit));
        }
      }
      if (tidewell::Result<void> o = open(); !o.ok()) {
        sinkFailed = true;
        return o.error();
      }
    }
    // Tested before the write, so the file cannot grow past the limit. With a limit of 1000 and
    // 900 bytes copied, 100 more are accepted and 101 stop the transfer.
    if (copied + static_cast<int64_t>(data.size()) > limit) {
      sinkFailed = true;
      return Error::Msg(fmt::format(
          "download exceeded the limit of {} bytes (MAX_DOWNLOAD_SIZE); aborted", limit));
    }
    // write may take only part of the data, so the loop goes on from what was accepted and repeats
    // calls interrupted by a signal.
    for (size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = writeError(tmpPath);
        sinkFailed = true;
        return e.WrapAs(
            fmt::format("download interrupted after {} bytes: {}", copied, e.Message()));
      }
      done += static_cast<size_t>(n);
    }
    // Hashed only after the whole piece is written, so the digest and the count cover the same
    // bytes as the file.
    hasher.Update(data);
    copied += static_cast<int64_t>(data.size());
    return {};
  };

  tidewell::Result<http::Response> got = httpClient(env).Do(deadline, req);
  cancel();
  if (!got.ok()) {
    discard();
    if (sinkFailed) return got.error();  // the limit, the temporary file or a write
    // The caller's ctx is passed, not the derived deadline, along with the timeout that applied to
    // this transfer.
    Error e = timeoutError(got.error(), ctx, timeout);
    if (copied > 0) {
      return e.WrapAs(fmt::format("download interrupted after {} bytes: {}", copied, e.Message()));
    }
    return e.WrapAs(fmt::format("GET {}: {}", http::RedactURL(url), e.Message()));
  }
  if (got->status != 200) {
    discard();
    return Error::Msg(fmt::format("GET {}: HTTP {}", http::RedactURL(url), got->status));
  }
  if (!fd.valid()) TIDEWELL_TRY(open());  // an empty body
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) {
    Error e = writeError(tmpPath);
    discard();
    return e;
  }
  Fetched out;
  out.bytes = copied;
  out.digests = hasher.Finish();
  out.contentType = got->HeaderValue("Content-Type");
  if (!want.empty() && out.digests[std::string(algo)] != want) {
    discard();
    return Error::Msg(
        fmt::format("CHECKSUM MISMATCH: expected {} {}, got {}; the file was discarded", algo, want,
                    out.digests[std::string(algo)]));
  }
  // The file keeps mode 0600 until its digest has been accepted. release() gives up the descriptor
  // before close, so discard() cannot close it twice; if fchmod fails, close is not reached and
  // discard() does it.
  if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0) {
    Error e = writeError(tmpPath);
    discard();
    return e;
  }
  if (ownDest) {
    // Renamed within the directories opened from the project's root; the directory is flushed.
    if (tidewell::Result<void> moved = env.projectDir->Rename(tmpRel, *ownDest); !moved.ok()) {
      Error e = moved.error().Wrap(dest);
      discard();
      return e.WrapAs("failed to move download into place: " + e.Message());
    }
    return out;
  }
  if (::rename(tmpPath.c_str(), dest.c_str()) != 0) {
    Error e = Error::FromErrno(errno, dest);
    discard();
    return e.WrapAs("failed to move download into place: " + e.Message());
  }
  // The new name is an entry in the directory, which needs its own flush to survive a crash.
  TIDEWELL_TRY(fsutil::SyncDir(destPath.parent_path()));
  return out;
}

namespace {

struct DownloadArgs {
  std::string url;
  std::string dest;
  std::string sha256;
  std::string sha512;
  std::string checksumURL;
  bool overwrite = false;
  // Zero means not given, for this and for timeoutSeconds; Run treats negative values the same
  // way.
  int64_t maxBytes = 0;
  int64_t timeoutSeconds = 0;
  std::string reason;

  ArgFields fields() {
    return {{"url", &url},
            {"dest", &dest},
            {"sha256", &sha256},
            {"sha512", &sha512},
            {"checksum_url", &checksumURL},
            {"overwrite", &overwrite},
            {"max_bytes", &maxBytes},
            {"timeout_seconds", &timeoutSeconds},
            {"reason", &reason}};
  }
};

class DownloadTool : public Tool {
 public:
  std::string Description() const override {
    return "Download a file over HTTP(S) to disk (default .agent/downloads/). Verifies "
           "sha256/sha512 when given, or looks the file up in a checksum file published by the "
           "vendor (checksum_url, e.g. SHA256SUMS). Always verify when the vendor publishes a "
           "checksum. Requires ALLOW_NETWORK and ALLOW_DOWNLOADS.";
  }
  std::string Name() const override { return "download"; }
  json Schema() const override {
    return obj(
        {{"url", str("http(s) URL of the file")},
         {"dest", str("destination file or directory (default PROJECT_ROOT/.agent/downloads/)")},
         {"sha256", str("expected SHA-256 hex digest")},
         {"sha512", str("expected SHA-512 hex digest")},
         {"checksum_url",
          str("URL of a checksum list (SHA256SUMS, *.sha256, BSD format) that contains this "
              "file")},
         {"overwrite", boolean("replace dest if it exists")},
         {"max_bytes",
          num("size limit in bytes (default and maximum: MAX_DOWNLOAD_SIZE of the policy)")},
         {"timeout_seconds", num("timeout (default 600, max 7200)")},
         {"reason", str("why (audit log)")}},
        "url");
  }

  // Refusals come first, from cheapest to dearest: arguments and policy, then the destination,
  // then the checksum list. Directories, the backup and the download follow only when all of these
  // have passed.
  ToolResult Run(const Context& ctx, const Env& env, std::string_view raw) const override {
    DownloadArgs a;
    if (tidewell::Result<void> d = decode(raw, a); !d.ok()) return fail("download", d.error());
    std::string summary = "download " + a.url;
    if (tidewell::Result<void> c = env.guard->CheckCapability(
            "download", {policy::Capability::AllowNetwork, policy::Capability::AllowDownloads});
        !c.ok()) {
      return fail(summary, c.error());
    }
    if (tidewell::Result<void> v = validateURL(a.url); !v.ok()) return fail(summary, v.error());
    if (!a.sha256.empty() && !a.sha512.empty()) {
      return fail(summary, Error::Msg("give sha256 or sha512, not both"));
    }
    // Both stay empty or are set together. They may be filled from sha256 or sha512 here, or later
    // from the checksum list.
    std::string algo, want;
    if (!a.sha256.empty() || !a.sha512.empty()) {
      algo = a.sha256.empty() ? "sha512" : "sha256";
      want = text::ToLower(text::TrimSpace(a.sha256.empty() ? a.sha512 : a.sha256));
      if (!validDigest(algo, want)) {
        return fail(summary,
                    Error::Msg(fmt::format("invalid {} digest {}", algo, text::Quote(want))));
      }
    }
    // The caller can lower the policy's limit but not raise it: with a policy limit of 100,
    // max_bytes 40 gives 40 and 500 gives 100.
    int64_t limit = env.policy->maxDownloadSize;
    if (a.maxBytes > 0 && a.maxBytes < limit) limit = a.maxBytes;
    std::chrono::seconds timeout =
        a.timeoutSeconds < 1 ? downloadDefaultTimeout
                             : std::min(std::chrono::seconds(a.timeoutSeconds), downloadMaxTimeout);

    std::string given = a.dest.empty() ? env.root + "/.agent/downloads" : a.dest;
    std::string dest = env.guard->Resolve(given, "");
    std::error_code ec;
    // A destination that names a directory gets the file name from the URL: "out/" with a URL path
    // of /a/app.tgz becomes out/app.tgz. The error code overload makes a failed lookup count as
    // "not a directory" instead of throwing.
    if (a.dest.empty() || text::HasSuffix(a.dest, "/") || fs::is_directory(dest, ec)) {
      dest = (fs::path(dest) / fileNameFromURL(a.url)).string();
    }
    summary = fmt::format("download {} -> {}", a.url, dest);
    // Checked after the file name has been added, so the policy judges the path that will really
    // be written.
    if (tidewell::Result<void> p = env.guard->CheckPath(policy::OpWrite, dest); !p.ok()) {
      return fail(summary, p.error());
    }
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // existing and needs overwrite.
    if (fs::exists(fs::symlink_status(dest, ec)) && !a.overwrite) {
      return fail(summary,
                  Error::Msg(fmt::format("{} exists; set overwrite=true to replace it", dest)));
    }
    // Stops before the checksum list is requested, so a dry run makes no network request from here
    // on.
    if (env.dryRun) {
      return dryRun(fmt::format("download {} to {} (limit {} bytes, checksum: {})", a.url, dest,
                                limit, algo.empty() ? "none" : algo));
    }
    if (!a.checksumURL.empty()) {
      tidewell::Result<HttpReply> list =
          httpGet(ctx, env, a.checksumURL, webTimeout, checksumMaxBytes, "text/plain");
      if (!list.ok()) {
        return fail(summary, list.error().WrapAs("failed to fetch checksum file: " +
                                                 list.error().Message()));
      }
      if (list->response.status != 200) {
        return fail(summary, Error::Msg(fmt::format("checksum file returned HTTP {}",
                                                    list->response.status)));
      }
      // The list is searched for the name in the URL, not the one in dest, since the file may be
      // saved under another name.
      std::string name = fileNameFromURL(a.url);
      ListedChecksum listed = findChecksum(list->body, name);
      if (!listed.ok) {
        return fail(summary, Error::Msg(fmt::format("{} not listed in {}", name, a.checksumURL)));
      }
      // A given digest must agree with the list in algorithm as well as value, so a sha256
      // argument fails against a sha512 entry.
      if (!want.empty() && (listed.algo != algo || listed.digest != want)) {
        return fail(summary, Error::Msg("the given digest does not match the one in checksum_url"));
      }
      algo = listed.algo;
      want = listed.digest;
    }
    if (tidewell::Result<void> m = makeDestDir(env, fs::path(dest).parent_path()); !m.ok()) {
      return fail(summary, m.error());
    }
    FileChange change{env, dest, a.reason, {}};
    // Runs before the transfer because the rename at its end replaces the old file.
    if (tidewell::Result<void> b = change.backupIfNeeded(); !b.ok()) {
      ToolResult r = fail(summary, b.error());
      // Reported on failure too, so the caller learns of a backup that was already made.
      r.backups = change.res.backups;
      return r;
    }
    tidewell::Result<Fetched> got = fetchToFile(ctx, env, a.url, dest, limit, timeout, algo, want);
    if (!got.ok()) {
      ToolResult r = fail(summary, got.error());
      r.backups = change.res.backups;
      return r;
    }
    std::string verdict =
        want.empty() ? "NOT VERIFIED (no checksum provided; prefer a vendor-published checksum)"
                     : "verified (" + algo + ")";
    std::string detail = fmt::format("saved: {}\nsize: {} bytes\ncontent_type: {}\nsha256: {}\n",
                                     dest, got->bytes, got->contentType, got->digests["sha256"]);
    // SHA-256 is computed for every download, while the SHA-512 entry exists only when that
    // algorithm was used for the check.
    if (algo == "sha512") detail += "sha512: " + got->digests["sha512"] + "\n";
    detail += "checksum: " + verdict;
    // Short form of the verdict, used in both the summary and the audit record, so an unverified
    // download stands out there as "NOT".
    std::string word = want.empty() ? "NOT" : "verified";
    ToolResult r = change.done(fmt::format("{} ({} bytes, {})", summary, got->bytes, word), detail);
    addAudit(r, "url", a.url);
    addAudit(r, "sha256", got->digests["sha256"]);
    addAudit(r, "checksum", word);
    return r;
  }
};

}  // namespace

std::unique_ptr<Tool> newDownloadTool() { return std::make_unique<DownloadTool>(); }

}  // namespace tidewell::tools
