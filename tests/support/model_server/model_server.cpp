#include "tests/support/model_server/model_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace tidewell::testing {
namespace {

// Headers that cpp-httplib adds to every request itself; the client never sent them.
constexpr std::string_view kServerAddedHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                    "LOCAL_PORT"};

bool isServerAdded(const std::string& name) {
  for (std::string_view h : kServerAddedHeaders) {
    if (name == h) return true;
  }
  return false;
}

int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Shuts down the socket of the connection a request came in on, so the client sees the
// connection end without a reply. cpp-httplib does not expose the socket, so it is found among
// the process's descriptors by its two port numbers.
void dropConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (portOf(peer) == req.remote_port && portOf(local) == req.local_port) {
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

ordered_json headersJSON(const std::vector<std::pair<std::string, std::string>>& headers) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : headers) {
    if (out.contains(name)) {
      out[name] = out[name].get<std::string>() + ", " + value;
    } else {
      out[name] = value;
    }
  }
  return out;
}

ordered_json bodyJSON(const std::string& body) {
  if (body.empty()) return nullptr;
  Result<ordered_json> parsed = ParseOrderedJSON(body);
  return parsed.ok() ? std::move(parsed).value() : ordered_json(body);
}

// The top-level members of a chat request that the server acts on, read without building the
// document (the body carries the whole conversation on every request): "model" when it is a
// string, and whether "tools" holds anything (present and not null, an empty list or an empty
// object). As in a parsed document, the last of duplicate keys wins.
class ChatFields final : public nlohmann::json_sax<json> {
 public:
  bool isObject = false;
  std::string model;
  bool hasTools = false;

  bool null() override { return scalar(true); }
  bool boolean(bool) override { return scalar(false); }
  bool number_integer(number_integer_t) override { return scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return scalar(false); }
  bool binary(binary_t&) override { return scalar(false); }
  bool string(string_t& value) override {
    bool isModel = depth_ == 1 && member_ == Member::Model;
    begin(false, false);
    if (isModel) model = value;
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == toolsDepth_) hasTools = true;
    if (depth_ != 1) return true;
    member_ = name == "model" ? Member::Model : name == "tools" ? Member::Tools : Member::Other;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Member { Other, Model, Tools };

  // A value begins at the current depth: an element of "tools", or a member of the request.
  void begin(bool isNull, bool isContainer) {
    if (depth_ == toolsDepth_) hasTools = true;
    if (depth_ != 1) return;
    if (member_ == Member::Model) model.clear();
    if (member_ == Member::Tools) {
      hasTools = !isNull && !isContainer;
      toolsOpening_ = isContainer;
    }
    member_ = Member::Other;
  }
  bool scalar(bool isNull) {
    begin(isNull, false);
    return true;
  }
  bool open(bool objectOpens) {
    begin(false, true);
    if (depth_ == 0) isObject = objectOpens;
    ++depth_;
    if (toolsOpening_) toolsDepth_ = depth_;
    toolsOpening_ = false;
    return true;
  }
  bool close() {
    if (depth_ == toolsDepth_) toolsDepth_ = -1;
    --depth_;
    return true;
  }

  int depth_ = 0;        // containers open
  int toolsDepth_ = -1;  // the depth inside the value of "tools" while it is open
  bool toolsOpening_ = false;
  Member member_ = Member::Other;  // the top-level member whose value comes next
};

// The request the calling worker thread serves (0: none). A worker serves one connection, and
// so one request, at a time, from reading it to writing the reply.
thread_local size_t servingSeq = 0;

void setJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFold(n, name)) return true;
  }
  return false;
}

ordered_json RecordedRequest::Json() const {
  Result<ordered_json> parsed = ParseOrderedJSON(body);
  return parsed.ok() ? std::move(parsed).value() : ordered_json(nullptr);
}

struct ModelServer::Impl {
  ModelServerOptions options;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listenReturned{false};
  int port = 0;

  mutable std::mutex mu;               // guards everything below
  mutable std::condition_variable cv;  // a request arrived, or the server stops
  Script script;
  std::vector<RecordedRequest> requests;
  size_t count = 0;
  size_t chatCount = 0;  // the POST requests among them
  bool stopping = false;
  std::ofstream record;

  void routes();
  size_t recordRequest(const httplib::Request& req);
  void recordReplied();
  bool authorized(const httplib::Request& req, httplib::Response& res) const;
  bool sleepUnlessStopped(std::chrono::milliseconds delay);
  void onChat(const httplib::Request& req, httplib::Response& res);
  void serveReply(const ScriptReply& reply, const httplib::Request& req, httplib::Response& res,
                  const std::string& model, size_t seq);
  void onEndpoint(const httplib::Request& req, httplib::Response& res, bool props);
  void log(size_t seq, const httplib::Request& req, const std::string& what) const;
};

size_t ModelServer::Impl::recordRequest(const httplib::Request& req) {
  RecordedRequest r;
  r.received = std::chrono::steady_clock::now();
  r.method = req.method;
  r.path = req.path;
  for (const auto& [name, value] : req.headers) {
    if (!isServerAdded(name)) r.headers.emplace_back(text::ToLower(name), value);
  }
  r.body = req.body;
  std::lock_guard lock(mu);
  r.seq = ++count;
  if (r.method == "POST") ++chatCount;
  if (record.is_open()) {
    ordered_json line = {{"seq", r.seq},
                         {"method", r.method},
                         {"path", r.path},
                         {"headers", headersJSON(r.headers)},
                         {"body", bodyJSON(r.body)}};
    record << EncodeJSON(line) << '\n';
    record.flush();
  }
  size_t seq = r.seq;
  servingSeq = seq;
  if (options.keepRequests) requests.push_back(std::move(r));
  cv.notify_all();
  return seq;
}

// Called once the reply of the worker's current request is written.
void ModelServer::Impl::recordReplied() {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  size_t seq = std::exchange(servingSeq, 0);
  std::lock_guard lock(mu);
  if (seq == 0 || !options.keepRequests || seq > requests.size()) return;
  requests[seq - 1].replied = now;
}

void ModelServer::Impl::log(size_t seq, const httplib::Request& req,
                            const std::string& what) const {
  if (!options.verbose) return;
  std::fprintf(stderr, "model-server: #%zu %s %s -> %s\n", seq, req.method.c_str(),
               req.path.c_str(), what.c_str());
}

bool ModelServer::Impl::authorized(const httplib::Request& req, httplib::Response& res) const {
  if (options.apiKey.empty() ||
      req.get_header_value("Authorization") == "Bearer " + options.apiKey) {
    return true;
  }
  setJSON(res, 401, ErrorBody(401, "Invalid API Key"));
  return false;
}

// Waits out a scripted delay; false when the server began to stop meanwhile.
bool ModelServer::Impl::sleepUnlessStopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, delay, [this] { return stopping; });
}

void ModelServer::Impl::onChat(const httplib::Request& req, httplib::Response& res) {
  size_t seq = recordRequest(req);
  if (!authorized(req, res)) return log(seq, req, "401 unauthorized");
  ChatFields fields;
  if (!json::sax_parse(req.body, &fields) || !fields.isObject) {
    Result<json> parsed = ParseJSON(req.body);  // for the parser's complaint
    setJSON(res, 400,
            ErrorBody(400, "invalid JSON body: " +
                               (parsed.ok() ? "not an object" : parsed.error().Message())));
    return log(seq, req, "400 invalid request body");
  }
  if (options.toolsUnsupported && fields.hasTools) {
    int status = options.toolsUnsupportedStatus;
    setJSON(res, status, ErrorBody(status, "tools param requires --jinja flag"));
    return log(seq, req, fmt::format("{} tools unsupported", status));
  }
  std::optional<ScriptReply> reply;
  {
    std::lock_guard lock(mu);
    for (const ScriptStanding& st : script.standing) {
      if (req.body.find(st.match) != std::string::npos) {
        reply = st.reply;
        break;
      }
    }
    if (!reply && !script.replies.empty()) {
      reply = std::move(script.replies.front());
      script.replies.pop_front();
    }
  }
  if (!reply) {
    setJSON(res, 500,
            ErrorBody(500, fmt::format("script exhausted: no reply left for request {}", seq)));
    return log(seq, req, "500 script exhausted");
  }
  log(seq, req, reply->kind);
  serveReply(*reply, req, res, fields.model, seq);
}

void ModelServer::Impl::serveReply(const ScriptReply& reply, const httplib::Request& req,
                                   httplib::Response& res, const std::string& model, size_t seq) {
  if (reply.delay.count() > 0 && !sleepUnlessStopped(reply.delay)) return dropConnection(req);
  if (reply.drop) return dropConnection(req);
  res.status = reply.status;
  if (reply.recorded) {
    // The recorded headers and body as they are; the server frames the body itself.
    for (const auto& [name, value] : reply.headers) {
      if (!IsFramingHeader(name)) res.set_header(name, value);
    }
    res.body = reply.body.value_or("");
    return;
  }
  std::string body = reply.body    ? *reply.body
                     : reply.error ? ErrorBody(reply.status, *reply.error)
                                   : CompletionBody(reply, script, model, seq);
  if (!reply.truncate) {
    res.set_content(std::move(body), reply.contentType);
    return;
  }
  // Announce the whole body, send only its beginning, then close the connection.
  auto shared = std::make_shared<const std::string>(std::move(body));
  size_t keep = std::min(*reply.truncate, shared->size());
  res.set_content_provider(shared->size(), reply.contentType,
                           [shared, keep](size_t, size_t, httplib::DataSink& sink) {
                             if (keep > 0) sink.write(shared->data(), keep);
                             return false;
                           });
}

void ModelServer::Impl::onEndpoint(const httplib::Request& req, httplib::Response& res,
                                   bool props) {
  size_t seq = recordRequest(req);
  if (!authorized(req, res)) return log(seq, req, "401 unauthorized");
  std::optional<ScriptEndpoint> e = props ? script.props : script.models;
  if (!e && !props) {
    std::string id = script.model.empty() ? "test-model" : script.model;
    ordered_json entry = {
        {"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "tidewell-model-server"}};
    e = ScriptEndpoint{200, EncodeJSON(ordered_json{{"object", "list"}, {"data", {entry}}}), {}};
  }
  if (!e && script.contextSize > 0) {
    ordered_json body = {{"default_generation_settings", {{"n_ctx", script.contextSize}}}};
    e = ScriptEndpoint{200, EncodeJSON(body), {}};
  }
  if (!e) e = ScriptEndpoint{404, ErrorBody(404, "File Not Found"), {}};
  if (e->delay.count() > 0 && !sleepUnlessStopped(e->delay)) return dropConnection(req);
  setJSON(res, e->status, e->body);
  log(seq, req, fmt::format("{}", e->status));
}

void ModelServer::Impl::routes() {
  auto chat = [this](const httplib::Request& req, httplib::Response& res) { onChat(req, res); };
  // Any path prefix, so base URLs such as http://host/api/v1 work as well as /v1.
  server.Post("(/.*)?/chat/completions", chat);
  auto models = [this](const httplib::Request& req, httplib::Response& res) {
    onEndpoint(req, res, false);
  };
  server.Get("(/.*)?/models", models);
  server.Get("/props", [this](const httplib::Request& req, httplib::Response& res) {
    onEndpoint(req, res, true);
  });
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    size_t seq = recordRequest(req);
    setJSON(res, 404, ErrorBody(404, "no such endpoint: " + req.method + " " + req.path));
    log(seq, req, "404");
  };
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Delete(".*", unknown);
}

ModelServer::ModelServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<ModelServer>> ModelServer::Start(Script script, ModelServerOptions options) {
  // A client that goes away mid-reply must not end the process that hosts the server.
  signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->script = std::move(script);
  if (!impl->options.recordPath.empty()) {
    impl->record.open(impl->options.recordPath, std::ios::binary | std::ios::trunc);
    if (!impl->record) {
      return Error::Msg(
          fmt::format("failed to create record file {}", impl->options.recordPath.string()));
    }
  }
  impl->server.set_keep_alive_timeout(1);  // lets Stop finish soon after the last exchange
  impl->server.set_keep_alive_max_count(1000);
  // A reply goes out in several writes; without this each exchange waits for the client's
  // delayed acknowledgement (about 40 ms), which would dwarf everything a benchmark measures.
  impl->server.set_tcp_nodelay(true);
  impl->routes();
  // The logger runs on the worker after the reply is written.
  Impl* served = impl.get();
  impl->server.set_logger(
      [served](const httplib::Request&, const httplib::Response&) { served->recordReplied(); });
  int port = impl->options.port;
  if (port == 0) {
    port = impl->server.bind_to_any_port("127.0.0.1");
  } else if (!impl->server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    return Error::Msg(fmt::format("failed to listen on 127.0.0.1:{}", impl->options.port));
  }
  impl->port = port;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    raw->server.listen_after_bind();
    raw->listenReturned = true;
  });
  return std::unique_ptr<ModelServer>(new ModelServer(std::move(impl)));
}

ModelServer::~ModelServer() { Stop(); }

void ModelServer::Stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The serving thread may not have reached its accept loop yet; stop() only ends a running one.
  while (!impl_->server.is_running() && !impl_->listenReturned) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

int ModelServer::port() const { return impl_->port; }
std::string ModelServer::Origin() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string ModelServer::BaseURL() const { return Origin() + "/v1"; }

Result<void> ModelServer::Add(const ordered_json& reply) {
  TIDEWELL_ASSIGN_OR_RETURN(ScriptReply parsed, ParseReply(reply));
  Add(std::move(parsed));
  return {};
}

void ModelServer::Add(ScriptReply reply) {
  std::lock_guard lock(impl_->mu);
  for (size_t n = 1; n < reply.repeat; ++n) impl_->script.replies.push_back(reply);
  impl_->script.replies.push_back(std::move(reply));
}

size_t ModelServer::Remaining() const {
  std::lock_guard lock(impl_->mu);
  return impl_->script.replies.size();
}

std::vector<RecordedRequest> ModelServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t ModelServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

bool ModelServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->count >= n; });
}

std::vector<RecordedRequest> ModelServer::ChatRequests() const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> chats;
  for (const RecordedRequest& r : impl_->requests) {
    if (r.method == "POST") chats.push_back(r);
  }
  return chats;
}

size_t ModelServer::ChatRequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->chatCount;
}

bool ModelServer::WaitForChatRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->chatCount >= n; });
}

}  // namespace tidewell::testing
