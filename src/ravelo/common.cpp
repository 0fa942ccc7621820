#include "ravelo/common.hpp"

namespace ravelo {

void raiseRestDnsResolveError(std::string msg, std::string hostname) {
  throw RestDnsResolveError(std::move(msg), std::move(hostname));
}

void raiseRestEncodingStringError(std::string field) {
  std::string msg = "Unable to encode object to string, field [" + field + "]";
  throw RestEncodingError(std::move(msg), std::move(field));
}

void raiseRestCommunicationError(const orvane::HttpError& exc, std::exception_ptr ptr) {
  throw RestCommunicationError("Communication failed while sending/receiving request, http error [" +
                                   std::string(exc.name()) + "]: " + exc.message(),
                               std::move(ptr));
}

void raiseRestDecodingBytesError(std::string_view message) {
  throw RestDecodingError("Unable to decode REST response, error [" + std::string(message) + "]");
}

void raiseRestResponseError(const RestPlainResponse& response) {
  throw RestResponseError("Unsuccessfull response received, http code [" + std::to_string(response.status) + "]",
                          response.status,
                          response.contentType ? vesmar::toString(*response.contentType) : std::string("<missing>"),
                          std::string(response.data.begin(), response.data.end()));
}

void raiseRestRedirectionError(std::string_view reason) {
  throw RestRedirectionError("Unable to follow redirect location, " + std::string(reason));
}

}  // namespace ravelo
