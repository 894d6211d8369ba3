// One HTTP request to the built daemon over loopback, for the black-box tests.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"

namespace corvane::corvane {

struct HttpAnswer {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string set_cookie;  // the Set-Cookie header, "" without one
  std::string headers;     // every header line of the answer, as received
};

namespace detail {

inline size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

inline size_t CollectCookie(char* data, size_t size, size_t n, void* out) {
  const std::string_view line(data, size * n);
  auto* answer = static_cast<HttpAnswer*>(out);
  answer->headers.append(line);
  constexpr std::string_view kName = "set-cookie: ";
  if (line.size() > kName.size() && base::AsciiEqualFold(line.substr(0, kName.size()), kName)) {
    std::string value(line.substr(kName.size()));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    answer->set_cookie = value;
  }
  return size * n;
}

}  // namespace detail

// `headers` are "Name: value" lines; `userpwd` ("user:password"), when given, is sent as
// Basic credentials; the body is sent as JSON for every method but GET. A
// refused connection is tried again for a while, since "listening" is logged just before
// the bind.
inline HttpAnswer HttpCall(const std::string& method, const std::string& url,
                           const std::string& body = "",
                           const std::vector<std::string>& headers = {},
                           const std::string& userpwd = "") {
  for (int attempt = 0;; ++attempt) {
    CURL* curl = curl_easy_init();
    HttpAnswer answer;
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    list = curl_slist_append(list, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    if (!userpwd.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::CollectCookie);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_COULDNT_CONNECT || attempt == 100) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::corvane
