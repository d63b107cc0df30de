#pragma once

// Every request in libcurl, on a thread of its own (model/HttpModule.h).

#include "model/HttpModule.h"

#include <chrono>

namespace http {

// `authorities`: a PEM file to trust instead of the system's, or empty.
Transfer* startCurl(const Request& request, std::chrono::milliseconds idle, const QString& authorities);

}  // namespace http
