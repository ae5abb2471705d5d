#pragma once

#include <string>

#include <httplib.h>

namespace vx {

namespace testing_support {

// A configuration form that parses and validates, as the page posts it (multipart).
inline httplib::MultipartFormDataItems validConfigForm(const std::string& appAddr = ":8080") {
    return {
        {"AppAddr", appAddr, "", ""},
        {"AdminUsername", "root", "", ""},
        {"AdminPassword", "secret1", "", ""},
        {"AdminConfirmPassword", "secret1", "", ""},
        {"DbHost", "localhost", "", ""},
        {"DbPort", "5432", "", ""},
        {"DbName", "iot", "", ""},
        {"DbUsername", "iot", "", ""},
        {"DbPassword", "db-secret-pw", "", ""},
        {"RedisHost", "localhost", "", ""},
        {"RedisPort", "6379", "", ""},
    };
}

}  // namespace testing_support

}  // namespace vx
