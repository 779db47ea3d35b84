#include "http/protocol/ending.hpp"

#include <string_view>

#include "http/protocol/response.hpp"
#include "http/protocol/status.hpp"

namespace http {

using namespace std::string_view_literals;

Ending endingOf(const ResponseEnd& end) {
  if (end.keepable) return Ending::keep;
  if (end.lingers && !end.answerFailed) return Ending::linger;
  // Bytes held back leave with the end of the stream, before a close that
  // unread input would turn into a reset.
  if (end.heldBack) return Ending::heldBack;
  return Ending::close;
}

bool keepAfter(const ResponseWriter& writer, const SendOutcome& sent) {
  if (writer.closeAfterReply() || !sent.complete || sent.writeFailed || sent.bodyAbandoned) {
    return false;
  }
  // A body shorter than its announced length leaves the client waiting for the rest.
  return writer.written() == writer.declaredLength() || writer.declaredLength() == -1 ||
         !statusAllowsBody(writer.status()) || writer.facts().method == "HEAD"sv;
}

ResponseEnd responseEnd(const ResponseWriter& writer, const SendOutcome& sent) {
  ResponseEnd end;
  end.keepable = !sent.answerFailed && keepAfter(writer, sent);
  if (end.keepable) return end;
  end.answerFailed = sent.answerFailed;
  end.lingers = writer.bodyLimitHit() || sent.bodyAbandoned || sent.doubtful;
  end.heldBack = sent.heldBack && sent.complete && !sent.writeFailed;
  return end;
}

ResponseEnd rejectionEnd(Rejection rejection) {
  ResponseEnd end;
  // A head too large is left partly unread: the client gets time to read the reply.
  end.lingers = rejection == Rejection::tooLarge431;
  return end;
}

}  // namespace http
