// The portable HTTP core: what an address may be, how a Location is resolved, which
// redirects are followed, when a request must end and how a failed request reads.
// The library that moves the bytes is the backend's (internal/http_backend.h).
#include "platform/http.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "platform/internal/http_backend.h"

namespace tq {
namespace http {
namespace {

// Compares with the ASCII ranges directly, so the answer does not depend on the locale and bytes
// of 0x80 and above are never letters.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

/// Characters no address carries unescaped; curl refuses them too, so an address that
/// holds one is refused before it reaches any library.
Status CheckCharacters(std::string_view s) {
  // Without the cast, a platform with signed char would see bytes of 0x80 and above as negative,
  // hence below 0x20, and refuse UTF-8 text.
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return Fail("invalid control character in URL");
  if (s.find(' ') != std::string_view::npos) return Fail("invalid space in URL");
  return {};
}

/// The scheme of an absolute address ("http" of "http://x"), or "" when it has none.
std::string SchemeOf(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return {};
  // The first character that cannot be part of a scheme ends the search, so "a/b:c" has none and
  // counts as relative. "host:80" does yield the scheme "host".
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return AsciiLower(text.substr(0, i));
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// 0 means that no default is known; ParseUrl then leaves the port at 0.
int DefaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

/// The path with "." and ".." segments removed (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // The query is set aside first, so that dots and slashes in it are not taken for segments:
  // "/a/b/../c?x=.." becomes "/a/c?x=..".
  std::string query;
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = std::string(path.substr(q));
    path = path.substr(0, q);
  }
  std::vector<std::string_view> out;
  size_t pos = 0;
  // A path that ends in a dot segment names a folder and keeps a closing slash: "/a/b/." gives
  // "/a/b/" and "/a/.." gives "/". The loop drops these segments, so this has to be noted
  // beforehand.
  const bool trailing =
      path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  // The comparison includes the end of the path so that the empty segment after a closing slash is
  // seen. For "/a/" the last round starts at 3, the size, and adds an empty segment, which
  // restores the slash when joined.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      // At the root there is nothing left to drop, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
    } else if (seg != "." && !(seg.empty() && pos == 0)) {
      out.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string joined;
  for (auto seg : out) joined += "/" + std::string(seg);
  if (joined.empty() || trailing) joined += "/";
  return joined + query;
}

/// "250 ms", "15 s".
std::string DurationText(std::chrono::milliseconds d) {
  // Only whole seconds are shortened: 15000 reads "15 s", 1500 stays "1500 ms".
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

}  // namespace

std::string Url::Authority() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  if (port != 0 && port != DefaultPort(scheme)) h += ":" + std::to_string(port);
  return h;
}

// Unlike Authority, this names the port in every case, the default one included.
std::string Url::HostPort() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url::Text() const { return scheme + "://" + Authority() + path; }

Result<Url> ParseUrl(std::string_view text) {
  TQ_TRY(CheckCharacters(text));
  Url url;
  url.scheme = SchemeOf(text);
  if (url.scheme.empty()) return Fail("missing protocol scheme");
  // Lower-casing kept the scheme's length, so its size still fits the original text; the extra one
  // skips the colon.
  std::string_view rest = text.substr(url.scheme.size() + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.starts_with("//")) {
    // "mailto:x" and the like: no authority; the scheme check refuses them later.
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" counts, so a password that itself contains one is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority, port;
  // The colons inside an IPv6 address would be confused with the one before the port, so the
  // brackets decide. In "[::1]:8080" the closing bracket is at 4, the host is the three characters
  // "::1", and ":8080" remains.
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("invalid port " + Quote(after) + " after host");
      port = after.substr(1);
    }
    if (host.empty() ||
        host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos)
      return Fail("invalid IPv6 host " + Quote(host));
    url.ipv6 = true;
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves any earlier one in the host, where the character check
    // below refuses it: "a:b:80" gives the host "a:b".
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!url.ipv6) {
    for (char c : host) {
      const bool ok = IsAlpha(c) || IsDigit(c) ||
                      std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos ||
                      static_cast<unsigned char>(c) >= 0x80;
      if (!ok) return Fail("invalid character " + Quote(std::string(1, c)) + " in host name");
    }
  }
  if (!port.empty()) {
    // The order matters: std::stoi throws on text without digits and on numbers too large for an
    // int. At most five digits reach it, so 99999 is the largest value it sees, and the range test
    // then refuses that.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535)
      return Fail("invalid port " + Quote(":" + std::string(port)) + " after host");
    url.port = std::stoi(std::string(port));
  }
  // A missing port, an empty one ("h:") and an explicit 0 all end up as the default.
  if (url.port == 0) url.port = DefaultPort(url.scheme);
  url.host = std::string(host);
  url.path = path.empty() ? "/" : std::string(path);
  if (url.path[0] == '?') url.path.insert(0, "/");
  return url;
}

Result<std::string> ResolveReference(const Url& base, std::string_view ref) {
  TQ_TRY(CheckCharacters(ref));
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (!SchemeOf(ref).empty()) {
    const Url u = TQ_TRY(ParseUrl(ref));
    return u.host.empty() && u.port == 0 ? std::string(ref) : u.Text();
  }
  if (ref.starts_with("//")) {
    return TQ_TRY(ParseUrl(base.scheme + ":" + std::string(ref))).Text();
  }
  std::string path;
  // The query is cut off because a slash in it would mislead the search for the last folder below.
  const std::string basePath = base.path.substr(0, base.path.find('?'));
  if (ref.empty()) {
    path = base.path;
  } else if (ref[0] == '/') {
    path = std::string(ref);
  } else if (ref[0] == '?') {
    path = basePath + std::string(ref);
  } else {
    path = basePath.substr(0, basePath.rfind('/') + 1) + std::string(ref);
  }
  Url u = base;
  u.path = RemoveDotSegments(path);
  return u.Text();
}

Error HeaderTooLarge() {
  return Error("response header too large (more than " + std::to_string(kMaxHeaderBytes / 1024) +
               " KiB)");
}

// Turns the allowances into fixed points in time. Client::Get builds one of these per call, so the
// limits span the whole chain of redirects and do not start afresh at each hop. A client limit of
// zero or less means none.
Limits::Limits(const CancelContext& ctx, std::chrono::milliseconds clientLimit,
               std::optional<StallLimit> stall,
               std::optional<std::chrono::milliseconds> headersWithin)
    : ctx_(ctx), ctxDeadline_(ctx.Deadline()), clientLimit_(clientLimit), stall_(stall) {
  const auto now = Clock::now();
  if (clientLimit.count() > 0) clientDeadline_ = now + clientLimit;
  // The headers' deadline is kept only when it falls before the client's. Check relies on this and
  // does not compare the two again.
  if (headersWithin && (!clientDeadline_ || *headersWithin < clientLimit))
    headersDeadline_ = now + *headersWithin;
}

// The first call, made by CoreResponse with 0 bytes, marks the end of the headers and lifts their
// deadline. Without a stall limit the client's time limit goes on to cover the body; with one, the
// moving window takes its place.
void Limits::BodyProgress(size_t bytes) {
  if (!std::exchange(bodyBegun_, true)) headersDeadline_.reset();
  if (!stall_) return;
  const auto now = Clock::now();
  if (!inBody_) {
    inBody_ = true;
    // A large body may take as long as it likes while enough bytes keep arriving; from here only
    // the context and the stall window can end it.
    clientDeadline_.reset();
    windowStart_ = now;
  }
  // Each time enough has arrived, a new window begins.
  windowBytes_ += static_cast<int64_t>(bytes);
  // What exceeds the minimum is not carried over. With a minimum of 1000, two reads of 600 reach
  // 1200, and the new window starts at 0 at the time of the second.
  if (windowBytes_ >= stall_->minBytes) {
    windowStart_ = now;
    windowBytes_ = 0;
  }
}

// Gives back time spent waiting at the gate: a client deadline 30 s away moves to 35 s after a
// hold of 5 s. The context's deadline belongs to the caller and does not move.
void Limits::Held(Clock::duration held) {
  if (held <= Clock::duration::zero()) return;
  if (clientDeadline_) *clientDeadline_ += held;
  if (headersDeadline_) *headersDeadline_ += held;
  if (inBody_) windowStart_ += held;
}

// The argument only picks the wording of the client's time limit; the stall test goes by the
// member inBody_. Cancellation is looked at first, so it is reported as such even when a deadline
// has passed too.
Status Limits::Check(bool inBody) const {
  if (ctx_.Canceled()) return Fail("context canceled", ErrorKind::Canceled);
  auto now = Clock::now();
  // inBody_ is set only after BodyProgress has found a stall limit, so stall_ holds a value
  // whenever it is read here.
  if (inBody_ && now - windowStart_ >= stall_->window)
    return Fail("stalled: fewer than " + std::to_string(stall_->minBytes) + " bytes in " +
                    DurationText(stall_->window),
                ErrorKind::Timeout);
  // When several deadlines have passed by the time anyone looks, the earliest is to be named. With
  // the context's at 10 s, the client's at 8 s and a look at 12 s, this is skipped and the
  // client's limit is reported.
  if (ctxDeadline_ && now >= *ctxDeadline_ &&
      (!clientDeadline_ || *ctxDeadline_ <= *clientDeadline_))
    return Fail("context deadline exceeded", ErrorKind::Timeout);
  if (headersDeadline_ && now >= *headersDeadline_ &&
      (!ctxDeadline_ || *headersDeadline_ <= *ctxDeadline_))
    return Fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                ErrorKind::Timeout);
  if (clientDeadline_ && now >= *clientDeadline_)
    return Fail("the client's time limit of " + DurationText(clientLimit_) + " ran out " +
                    (inBody ? "while reading the body" : "while awaiting the headers"),
                ErrorKind::Timeout);

  if (ctxDeadline_ && now >= *ctxDeadline_)
    return Fail("context deadline exceeded", ErrorKind::Timeout);
  return {};
}

// How long a caller may block before it should call Check again. The slice is the upper bound
// because cancellation and the stall window have no entry in the list below and are noticed only
// by looking again.
std::chrono::milliseconds Limits::Wait() const {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitSlice);
  auto now = Clock::now();
  for (const auto& d : {ctxDeadline_, clientDeadline_, headersDeadline_}) {
    if (!d) continue;
    // Rounding up avoids waking just before the deadline: 2.3 ms left becomes 3 ms. A deadline
    // already past would give zero or less, so the next line waits at least 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now);
    wait = std::min(wait, std::max(left, std::chrono::milliseconds(1)));
  }
  return wait;
}

// The value is compared without surrounding spaces or regard to case. A header that is present but
// empty also counts as an encoding.
bool IsDecoded(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers)
    if (AsciiLower(h.name) == "content-encoding" && AsciiLower(TrimSpace(h.value)) != "identity")
      return true;
  return false;
}

}  // namespace http

namespace {

constexpr int kMaxRedirects = 10;

/// `Get "<url>": <cause>`.
Error RequestError(const std::string& url, const Error& cause) {
  return Error::Wrap("Get " + Quote(url), cause);
}

// The first header of that name wins. The value is returned as a copy, so Get can still use it
// once the exchange it came from is gone.
std::optional<std::string> FindIn(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (AsciiLower(h.name) == AsciiLower(name)) return h.value;
  return std::nullopt;
}

/// The redirects a GET follows when they carry a Location.
bool IsFollowedRedirect(int status) {
  // Other 3xx answers, such as 304, go to the caller as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// Whether a request may go to `url`; `from` is the address that redirected to it.
Status CheckTarget(const http::Url& url, const http::Url* from) {
  if (url.scheme != "http" && url.scheme != "https")
    return Fail("unsupported protocol scheme " + Quote(url.scheme), ErrorKind::Refused);
  if (url.host.empty()) return Fail("http: no Host in request URL", ErrorKind::Refused);
  // Anyone on the path could answer the plain request in the server's name.
  if (from != nullptr && from->scheme == "https" && url.scheme == "http")
    return Fail("refusing a redirect from https to http", ErrorKind::Refused);
  return {};
}

Status CheckHeaderSize(const std::vector<HttpHeader>& headers) {
  size_t total = 0;
  for (const auto& h : headers) total += h.name.size() + h.value.size() + 4;  // ": ", CRLF.
  if (total > http::kMaxHeaderBytes) return Fail(http::HeaderTooLarge());
  return {};
}

/// The final response: the backend's exchange, with the limits it refers to. Each read
/// is let through by the client's gate first.
class CoreResponse : public HttpResponse {
 public:
  // Status, length and headers are copied out of the exchange so that they can still be asked for
  // after Close. Their initializers read exchange_, so they must stay declared after it.
  CoreResponse(const CancelContext& ctx, TransferGate& gate, std::unique_ptr<http::Limits> limits,
               std::unique_ptr<http::Exchange> exchange)
      : ctx_(ctx),
        gate_(gate),
        limits_(std::move(limits)),
        exchange_(std::move(exchange)),
        status_(exchange_->StatusCode()),
        length_(exchange_->ContentLength()),
        headers_(exchange_->Headers()) {
    // Starts the body phase as soon as the headers are in: the stall window runs from here, not
    // from the first Read.
    limits_->BodyProgress(0);
  }
  ~CoreResponse() override { Close(); }

  int StatusCode() const override { return status_; }
  int64_t ContentLength() const override { return length_; }
  const std::vector<HttpHeader>& Headers() const override { return headers_; }

  Result<BodyRead> Read(std::span<char> buf) override {
    if (!exchange_) return Fail("http: read on closed response body");
    // An empty buffer asks for no bytes, so it skips the gate and the accounting.
    if (buf.empty()) return exchange_->Read(buf);
    // The gate may admit fewer bytes than asked for, so the read below is cut to what it granted.
    const TransferGate::Admission admitted =
        TQ_TRY(gate_.Admit(ctx_, std::min(buf.size(), kLargestBodyRead)));
    // Must come before the read: otherwise the time spent at the gate would count against the
    // limits the exchange refers to.
    limits_->Held(admitted.waited);
    auto read = exchange_->Read(buf.first(admitted.bytes));
    // Hands back what was admitted but did not arrive: 16384 admitted and 10000 read returns 6384,
    // and a failed read returns the whole amount.
    gate_.Unused(admitted.bytes - (read ? read->size : 0));
    if (read) limits_->BodyProgress(read->size);
    return read;
  }

  void Close() override { exchange_.reset(); }

 private:
  // Held by reference: the context passed to Get must outlive the response.
  const CancelContext& ctx_;
  TransferGate& gate_;
  // Declared before exchange_, so it is destroyed after it.
  std::unique_ptr<http::Limits> limits_;  // Referenced by the exchange.
  std::unique_ptr<http::Exchange> exchange_;
  int status_;
  int64_t length_;
  std::vector<HttpHeader> headers_;
};

class Client : public HttpClient {
 public:
  explicit Client(const HttpClientOptions& options)
      : timeout_(options.timeout), backend_(http::NewBackend(options)) {}

  // Each round of the loop sends one request and either returns its response or moves on to the
  // address it names. A response with an error status such as 404 is still a success here; only a
  // request that could not be completed fails.
  Result<std::unique_ptr<HttpResponse>> Get(const CancelContext& ctx,
                                            const HttpRequest& request) override {
    // On the heap because the exchange keeps referring to it while ownership passes to the
    // CoreResponse; moving the pointer leaves the object where it is.
    auto limits =
        std::make_unique<http::Limits>(ctx, timeout_, request.stall, request.headersWithin);
    // Done before anything can fail, because the errors below quote the address and would
    // otherwise show a password.
    std::string url = WithoutUserInfo(request.url);
    std::optional<http::Url> from;
    for (int redirects = 0;; ++redirects) {
      auto parsed = http::ParseUrl(url);
      if (!parsed) return Fail(RequestError(url, parsed.error()));
      if (auto target = CheckTarget(*parsed, from ? &*from : nullptr); !target)
        return Fail(RequestError(url, target.error()));
      // A paused client sends nothing until it is resumed.
      auto held = gate_.AwaitOpen(ctx);
      if (!held) return Fail(RequestError(url, held.error()));
      // Without this, a client paused for longer than its time limit would fail at the check below
      // as soon as it was resumed.
      limits->Held(*held);
      // A run that is over sends nothing: a backend may connect before it first looks.
      if (auto live = limits->Check(false); !live) return Fail(RequestError(url, live.error()));
      auto exchange =
          backend_->Open(*parsed, request.headers, *limits,
                         {.large = request.largeBody, .compressed = request.compressedBody});
      if (!exchange) return Fail(RequestError(url, exchange.error()));
      if (auto size = CheckHeaderSize((*exchange)->Headers()); !size)
        return Fail(RequestError(url, size.error()));

      const auto location = FindIn((*exchange)->Headers(), "Location");
      // A redirect status with a missing or empty Location cannot be followed, so the caller gets
      // that response as it is.
      if (!IsFollowedRedirect((*exchange)->StatusCode()) || !location || location->empty())
        return std::unique_ptr<HttpResponse>(
            std::make_unique<CoreResponse>(ctx, gate_, std::move(limits), std::move(*exchange)));

      // Relative to the address that just answered, not to the one first asked for.
      auto next = http::ResolveReference(*parsed, *location);
      if (!next)
        return Fail(RequestError(url, Error("failed to parse Location header " + Quote(*location) +
                                            ": " + next.error().message())));
      // Lets go of this exchange before the next is opened; the redirect's own body is not read.
      exchange->reset();
      url = std::move(*next);
      // Kept for the next round's CheckTarget, which refuses a step from https down to http. The
      // move empties parsed, so it has to follow ResolveReference.
      from = std::move(*parsed);
      // Checked after a redirect has been received, so ten are followed and the eleventh fails,
      // after at most eleven requests. The number in the message is written out and has to change
      // along with the constant.
      if (redirects == kMaxRedirects)
        return Fail(RequestError(url, Error("stopped after 10 redirects")));
    }
  }

  TransferGate& Gate() override { return gate_; }

 private:
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::Backend> backend_;
  // One gate for the whole client, so a pause holds up new requests and the body reads of its open
  // responses alike.
  TransferGate gate_;
};

}  // namespace

Result<HttpRequest> NewGetRequest(const std::string& url) {
  const std::string address = WithoutUserInfo(url);
  if (auto parsed = http::ParseUrl(address); !parsed)
    return Fail("parse " + Quote(address) + ": " + parsed.error().message());
  return HttpRequest{address, {}};
}

// Works on the raw text rather than a parsed Url, because the result also goes into the messages
// about addresses that do not parse.
std::string WithoutUserInfo(std::string_view address) {
  const size_t mark = address.find("://");
  if (mark == std::string_view::npos) return std::string(address);
  const std::string_view rest = address.substr(mark + 3);
  // find_first_of gives npos when nothing follows the host; the minimum turns that into the end of
  // the text.
  const size_t hostEnd = std::min(rest.find_first_of("/?#"), rest.size());
  size_t at = rest.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos) {
    const size_t colon = rest.substr(0, hostEnd).find(':');
    const std::string_view afterColon =
        colon == std::string_view::npos ? "" : rest.substr(colon + 1, hostEnd - colon - 1);
    const bool port =
        !afterColon.empty() && afterColon.find_first_not_of("0123456789") == std::string_view::npos;
    if (colon != std::string_view::npos && !port) at = rest.rfind('@');
  }
  if (at == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, mark + 3)) + std::string(rest.substr(at + 1));
}

std::optional<std::string> FindHeader(const HttpResponse& response, std::string_view name) {
  return FindIn(response.Headers(), name);
}

// Keep the client for as long as a response from it is in use: the response borrows the client's
// gate and does not share ownership.
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_shared<Client>(options);
}

}  // namespace tq
