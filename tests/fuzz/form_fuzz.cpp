// libFuzzer target over what a client's request goes through before the installer acts on it:
// the request head, a chunked body with its trailer, the multipart body of the form post, and the
// configuration form's fields through parsing, validation, the page's view data and the log line
// of an accepted form. Nothing may crash; a body (chunked or multipart) must decode the same
// whether it arrives whole or in pieces; an accepted configuration must validate the same way
// twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.hpp"
#include "logger.hpp"
#include "net/http_parse.hpp"
#include "net/multipart.hpp"

using namespace vx;

namespace {

constexpr std::string_view kFieldNames[] = {
    "AppAddr",       "AdminName",     "AdminUsername", "AdminPassword", "AdminConfirmPassword",
    "DbHost",        "DbPort",        "DbName",        "DbUsername",    "DbPassword",
    "DbSchema",      "DbSslmode",     "MQTTAddr",      "RedisHost",     "RedisPort",
    "RedisUsername", "RedisDatabase", "RedisPassword",
};

// The input as field values: each byte 0xFF starts the next field, in the form's order.
FormValues formFrom(std::string_view bytes) {
    FormValues form;
    size_t field = 0;
    std::string value;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) == 0xFF) {
            form.emplace(std::string(kFieldNames[field % std::size(kFieldNames)]), value);
            value.clear();
            ++field;
            continue;
        }
        value.push_back(c);
    }
    form.emplace(std::string(kFieldNames[field % std::size(kFieldNames)]), value);
    return form;
}

void checkRequestHead(std::string_view bytes) {
    HttpRequest request;
    if (parseRequestHead(bytes, request, 128)) return;
    if (request.method.empty() || request.path.empty()) std::abort();
}

struct Dechunked {
    std::string body;
    bool done = false;
    bool broken = false;
    size_t left = 0;  // bytes after the body
};

Dechunked dechunk(std::string_view bytes, size_t piece) {
    ChunkedDecoder decoder;
    Dechunked result;
    std::string buffer;
    for (size_t at = 0; at < bytes.size() && !decoder.done() && !decoder.broken(); at += piece) {
        buffer.append(bytes.substr(at, piece));
        buffer.erase(
            0, decoder.feed(buffer, [&](std::string_view data) { result.body.append(data); }));
        result.left = bytes.size() - std::min(bytes.size(), at + piece) + buffer.size();
    }
    result.done = decoder.done();
    result.broken = decoder.broken();
    return result;
}

// The input as a chunked body: refused, unfinished or decoded the same in every segmentation.
void checkChunked(std::string_view bytes) {
    const Dechunked whole = dechunk(bytes, bytes.size() + 1);
    const size_t piece = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 5 + 1;
    const Dechunked cut = dechunk(bytes, piece);
    if (whole.broken != cut.broken || whole.done != cut.done) std::abort();
    if (whole.done && (whole.body != cut.body || whole.left != cut.left)) std::abort();
}

// The input as a form body, with a boundary the input can easily hit.
Result<FormValues> checkMultipart(std::string_view bytes) {
    constexpr std::string_view kType = "multipart/form-data; boundary=b";
    MultipartLimits limits;
    limits.maxFieldBytes = 256;
    limits.maxParts = 16;
    MultipartFormParser whole(kType, limits);
    whole.feed(bytes);
    auto expected = whole.finish();
    const size_t piece = bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 7 + 1;
    MultipartFormParser cut(kType, limits);
    for (size_t at = 0; at < bytes.size(); at += piece) cut.feed(bytes.substr(at, piece));
    const auto got = cut.finish();
    if (got.has_value() != expected.has_value()) std::abort();
    if (got && *got != *expected) std::abort();
    if (!got && got.error().message != expected.error().message) std::abort();
    return expected;
}

void checkForm(const FormValues& form) {
    Config current;
    current.AccessKey = "ak";
    current.SecretKey = "sk";
    current.ServerURL = "https://release.example";
    auto parsed = parseConfigForm(form, current);
    if (!parsed) return;
    (void)configViewData("", *parsed);
    const bool valid = parsed->Validate().has_value();
    if (valid != parsed->Validate().has_value()) std::abort();
    const std::string line =
        formatLogLine("t", "info", "安装配置已保存",
                      {"appAddr=" + parsed->AppAddr, "dbHost=" + parsed->DB.Host,
                       "redisHost=" + parsed->Redis.Host});
    // One line, whatever the values hold.
    if (line.find('\n') != line.size() - 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkRequestHead(bytes);
    checkChunked(bytes);
    if (const auto fields = checkMultipart(bytes)) checkForm(*fields);
    checkForm(formFrom(bytes));
    return 0;
}
