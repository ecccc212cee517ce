#pragma once
// libcurl's process-wide start-up, done once by whichever client needs it first.

#include <curl/curl.h>
#include <mutex>

inline bool CurlReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}
