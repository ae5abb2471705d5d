/*
 * Tests the multipart form parser and its header-parameter splitter. Every body goes through
 * parseInPieces, which parses it whole and again cut into pieces of each size from 1 to 13 bytes,
 * and requires all those runs to agree. The tables then check the fields that come out of
 * well-formed bodies, and the exact error messages when small limits or broken input make the
 * parser refuse. One test feeds megabytes of file content against a tiny text budget, and the last
 * checks parseHeaderParams directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/multipart.hpp"

using namespace vx;

namespace {

// Both field() and the hand-written bodies use the boundary XyZ, so changing it here means
// changing them too.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Builds one part, from the opening delimiter to the CRLF after the value, with no closing
// delimiter; callers append "--XyZ--" themselves.
std::string field(const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
           "\r\n";
}

// The parse of the body fed whole, and checked to be the same fed in pieces of every size from
// one byte up: where the pieces are cut must never change the outcome.
Result<FormValues> parseInPieces(const std::string& contentType, const std::string& body,
                                 MultipartLimits limits = {}) {
    MultipartFormParser whole(contentType, limits);
    whole.feed(body);
    auto expected = whole.finish();
    // Small sizes split every delimiter and header at every offset. For example, a 30-byte body at
    // piece size 4 arrives as seven 4-byte pieces and one 2-byte piece.
    for (size_t piece = 1; piece <= 13; ++piece) {
        MultipartFormParser cut(contentType, limits);
        // substr clamps the last piece to whatever bytes remain, so no piece ever reads past the
        // end of the body.
        for (size_t at = 0; at < body.size(); at += piece) cut.feed(body.substr(at, piece));
        const auto got = cut.finish();
        // EXPECT rather than ASSERT lets every piece size report its mismatch, and the whole-body
        // result is still returned for the caller's own checks.
        EXPECT_EQ(got.has_value(), expected.has_value()) << "pieces of " << piece;
        if (got && expected) {
            EXPECT_EQ(*got, *expected) << "pieces of " << piece;
        }
        // Failures must match by message as well, because the refusal tests compare the message
        // text.
        if (!got && !expected) {
            EXPECT_EQ(got.error().message, expected.error().message) << "pieces of " << piece;
        }
    }
    return expected;
}

}  // namespace

TEST(MultipartForm, ReadsTextFieldsWhereverThePiecesAreCut) {
    struct Case {
        const char* label;
        std::string contentType;
        std::string body;
        FormValues fields;
    };
    // The near-delimiter case shows that "--XyZa" and "--Xy" inside a value do not end the part.
    const std::vector<Case> cases = {
        {"two fields",
         kType,
         field("a", "1") + field("b", "two words") + "--XyZ--\r\n",
         {{"a", "1"}, {"b", "two words"}}},
        {"preamble and epilogue are ignored",
         kType,
         "ignored preamble\r\n" + field("a", "1") + "--XyZ--\r\nepilogue --XyZ\r\n",
         {{"a", "1"}}},
        {"the media type and parameter names in any case, the boundary quoted",
         "Multipart/Form-DATA; Boundary=\"XyZ\"",
         field("a", "1") + "--XyZ--",
         {{"a", "1"}}},
        {"an unquoted name and padding after the boundary",
         kType,
         "--XyZ \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--\r\n",
         {{"a", "v"}}},
        {"an empty value and values holding line breaks and near-delimiters",
         kType,
         field("e", "") + field("n", "x\r\n--XyZa\r\n--Xy\r\ny") + "--XyZ--\r\n",
         {{"e", ""}, {"n", "x\r\n--XyZa\r\n--Xy\r\ny"}}},
        {"the first of a repeated name wins",
         kType,
         field("a", "first") + field("a", "second") + "--XyZ--\r\n",
         {{"a", "first"}}},
        {"a part with a file name is a file, even an empty name",
         kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.txt\"\r\n\r\nfile\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"b\"; filename=\"\"\r\n\r\n\r\n" +
             field("a", "text") + "--XyZ--\r\n",
         {{"a", "text"}}},
        {"parts without a form-data name are skipped",
         kType,
         "--XyZ\r\nContent-Type: text/plain\r\n\r\nno name\r\n"
         "--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\nnot form data\r\n"
         "--XyZ\r\n\r\nno headers at all\r\n" +
             field("a", "1") + "--XyZ--\r\n",
         {{"a", "1"}}},
        {"escapes in a quoted name",
         kType,
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--XyZ--\r\n",
         {{"a\"b", "v"}}},
    };
    // Each case is checked whole and in pieces by parseInPieces before its fields are compared.
    for (const auto& c : cases) {
        const auto parsed = parseInPieces(c.contentType, c.body);
        ASSERT_TRUE(parsed) << c.label << ": " << parsed.error().message;
        EXPECT_EQ(*parsed, c.fields) << c.label;
    }
}

TEST(MultipartForm, RefusesWhatIsNoCompleteFormWithTheParsersMessage) {
    MultipartLimits small;
    // The 5000-byte file part exceeds this 4096-byte limit, so the body limit counts file bytes
    // even though the field budget does not.
    small.maxBodyBytes = 4096;
    // A 101-byte text value exceeds this limit by one byte.
    small.maxFieldBytes = 100;
    // Four empty fields are enough to exceed this count of three parts.
    small.maxParts = 3;
    struct Case {
        const char* label;
        std::string contentType;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not multipart", "application/x-www-form-urlencoded", "a=1",
         "request Content-Type isn't multipart/form-data"},
        {"no content type", "", "", "request Content-Type isn't multipart/form-data"},
        {"a broken parameter list", "multipart/form-data; boundary", "",
         "request Content-Type isn't multipart/form-data"},
        {"no boundary", "multipart/form-data", field("a", "1"),
         "no multipart boundary param in Content-Type"},
        {"an empty body", kType, "", "multipart: NextPart: EOF"},
        {"the boundary in another case", "multipart/form-data; boundary=xyz",
         field("a", "1") + "--XyZ--", "multipart: NextPart: EOF"},
        {"no closing boundary", kType, field("a", "1"), "unexpected EOF"},
        {"cut inside the part headers", kType, "--XyZ\r\nContent-Disposition: form",
         "unexpected EOF"},
        {"a malformed part header", kType, "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--",
         "malformed MIME header line: no colon here"},
        {"text fields over their budget", kType, field("a", std::string(101, 'x')) + "--XyZ--",
         "multipart: message too large"},
        {"too many parts", kType,
         field("a", "") + field("b", "") + field("c", "") + field("d", "") + "--XyZ--",
         "multipart: message too large"},
        {"a body over its limit, even in a file", kType,
         "--XyZ\r\nContent-Disposition: form-data; name=f; filename=f\r\n\r\n" +
             std::string(5000, 'x') + "\r\n--XyZ--",
         "http: request body too large"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseInPieces(c.contentType, c.body, small);
        ASSERT_FALSE(parsed) << c.label;
        EXPECT_EQ(parsed.error().message, c.error) << c.label;
    }
}

TEST(MultipartForm, FileContentIsNeverHeld) {
    // Far more file content than the text budget: skipped, not counted against it.
    MultipartLimits limits;
    // The 64 blocks of 65536 bytes each add up to 4 MiB of file content, against a 16-byte text
    // budget. The test can only pass if the default body limit admits that much.
    limits.maxFieldBytes = 16;
    MultipartFormParser parser(kType, limits);
    parser.feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n");
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 64; ++i) parser.feed(block);
    // The leading CRLF ends the file's content, so that field()'s delimiter starts on a line of
    // its own.
    parser.feed("\r\n" + field("a", "1") + "--XyZ--\r\n");
    const auto parsed = parser.finish();
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, (FormValues{{"a", "1"}}));
}

TEST(HeaderParams, SplitsTheValueAndItsParameters) {
    // The value comes back trimmed and lowercased, and parameter names are lowercased. A quoted
    // semicolon stays inside the value, and the trailing semicolon is accepted.
    const auto parsed = parseHeaderParams(" Form-Data ; NAME=\"a;b\" ;filename=x.txt;");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->value, "form-data");
    EXPECT_EQ(parsed->params.at("name"), "a;b");
    EXPECT_EQ(parsed->params.at("filename"), "x.txt");
    // These are refused: an empty value, parameters with no value before them, a parameter without
    // "=", an unclosed quote, a name repeated in a different case, and text following a parameter
    // value.
    for (const char* bad : {"", "; a=1", "x; a", "x; a=\"open", "x; a=1; A=2", "x; a=1 b"}) {
        EXPECT_FALSE(parseHeaderParams(bad)) << bad;
    }
}
