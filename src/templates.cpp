#include "templates.hpp"

#include <ctime>
#include <map>

#include <kainjow/mustache.hpp>

#include "net/http_server.hpp"

namespace vx {

namespace embedded_templates {
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const int kFileCount;
}  // namespace embedded_templates

namespace {

namespace mustache = kainjow::mustache;

std::string_view templateFile(std::string_view name) {
    for (int i = 0; i < embedded_templates::kFileCount; ++i) {
        if (embedded_templates::kFiles[i].first == name)
            return embedded_templates::kFiles[i].second;
    }
    return {};
}

// A page file is a run of blocks, each opened by a line "{{!block NAME}}". The base layout pulls
// the blocks in as partials; a block the page leaves out keeps the layout's default.
std::map<std::string, std::string> pageBlocks(std::string_view page) {
    std::map<std::string, std::string> blocks = {
        {"title", "程序安装"}, {"head", ""}, {"content", ""}, {"foot", ""}};
    constexpr std::string_view kOpen = "{{!block ";
    size_t pos = page.find(kOpen);
    while (pos != std::string_view::npos) {
        const size_t nameStart = pos + kOpen.size();
        const size_t nameEnd = page.find("}}", nameStart);
        if (nameEnd == std::string_view::npos) break;
        const std::string name(page.substr(nameStart, nameEnd - nameStart));
        size_t bodyStart = nameEnd + 2;
        if (bodyStart < page.size() && page[bodyStart] == '\n') ++bodyStart;
        const size_t next = page.find(kOpen, bodyStart);
        std::string_view body = page.substr(
            bodyStart, next == std::string_view::npos ? std::string_view::npos : next - bodyStart);
        while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
        blocks[name] = std::string(body);
        pos = next;
    }
    return blocks;
}

int currentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

mustache::data toMustache(const ViewValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return mustache::data(*text);
    if (const auto* flag = std::get_if<bool>(&value)) {
        return mustache::data(*flag ? mustache::data::type::bool_true
                                    : mustache::data::type::bool_false);
    }
    return mustache::data(std::to_string(std::get<int64_t>(value)));
}

}  // namespace

std::string renderPage(std::string_view page, const std::optional<ViewData>& data) {
    mustache::data top = mustache::data::type::object;
    // "Data" holds the page data as passed; page templates refer to its entries by name.
    mustache::data pageData = mustache::data::type::object;
    if (data) {
        for (const auto& [name, value] : *data) pageData.set(name, toMustache(value));
    }
    top.set("Data", data ? pageData : mustache::data(mustache::data::type::bool_false));
    top.set("Year", std::to_string(currentYear()));
    if (data) {
        for (const auto& [name, value] : *data) top.set(name, toMustache(value));
    }
    for (const auto& [name, body] : pageBlocks(templateFile(page))) {
        const std::string text = body;
        // The partial keeps its own copy of the block, which outlives this loop.
        // NOLINTNEXTLINE(performance-no-automatic-move)
        top.set(name, mustache::partial([text] { return text; }));
    }
    mustache::mustache layout{std::string(templateFile("base"))};
    return layout.render(top);
}

void render(HttpResponse& response, std::string_view page, const std::optional<ViewData>& data) {
    response.status = 200;
    response.setContent(renderPage(page, data), "text/html; charset=utf-8");
}

}  // namespace vx
