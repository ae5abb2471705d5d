#pragma once

#include <string>

#include <httplib.h>

#include "config.hpp"
#include "config_fields.hpp"

namespace vx {

namespace testing_support {

// A configuration form that parses and validates, from the sample values of the field tables.
inline FormValues validConfigValues() {
    FormValues form;
    forEachConfigValue(kDefaultConfig, [&](const auto& field, const auto&) {
        if (!field.formKey.empty() && !field.sample.empty()) {
            form.emplace(field.formKey, field.sample);
        }
    });
    form.emplace(kAdminConfirmPasswordField, form.at("AdminPassword"));
    return form;
}

// The same as the page posts it (multipart).
inline httplib::MultipartFormDataItems validConfigForm(const std::string& appAddr = ":8080") {
    FormValues values = validConfigValues();
    values["AppAddr"] = appAddr;
    httplib::MultipartFormDataItems items;
    for (const auto& [name, value] : values) items.push_back({name, value, "", ""});
    return items;
}

}  // namespace testing_support

}  // namespace vx
