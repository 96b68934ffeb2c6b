/*
 * Checks a request's address and headers, and reads an answer into memory by running Stream with a
 * sink that collects into local variables.
 */
#include "api/transport.h"

#include "api/http_wire.h"

namespace qorv::api {

Result<void> CheckRequest(const HttpRequest& request) {
  auto url = wire::SplitUrl(request.url);
  if (!url) return std::unexpected(url.error());
  if (request.httpsOnly && !url->secure) return Fail(codes::kInvalidUrl, "only https addresses are allowed");
  auto block = wire::HeaderBlock(request.headers);
  if (!block) return std::unexpected(block.error());
  return {};
}

HttpOutcome HttpTransport::Do(const Token& token, const HttpRequest& request) {
  HttpResponse answer;
  bool tooLarge = false;
  HttpSink sink;
  sink.onHead = [&](const HttpResponse& head) {
    answer.status = head.status;
    answer.headers = head.headers;
    return true;
  };
  sink.onData = [&](std::string_view piece) {
    // Checked before appending, so the body never exceeds maxBody: with a limit of 10 and 8 bytes
    // held, 2 more fit and 3 end the reading.
    if (answer.body.size() + piece.size() > request.maxBody) {
      tooLarge = true;
      return false;
    }
    answer.body.append(piece);
    return true;
  };
  HttpOutcome out = Stream(token, request, sink);
  // Stream counts a stop by the sink as success, so the size error must replace that result here.
  if (tooLarge) {
    out.response = std::unexpected(Error(codes::kResponseTooLarge, "response too large"));
    out.stopped = false;
  } else if (out.response) {
    out.response = std::move(answer);
  }
  return out;
}

}  // namespace qorv::api
