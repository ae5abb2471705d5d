#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace vx {

class HttpResponse;

// The HTML of one page, rendered from the built-in base layout and the page's blocks. Every
// inserted value is HTML-escaped.
std::string renderPage(std::string_view page, const std::optional<ViewData>& data);

// Writes the rendered page into the response as text/html.
void render(HttpResponse& response, std::string_view page, const std::optional<ViewData>& data);

}  // namespace vx
