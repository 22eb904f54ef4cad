// The 3D models and layout pages of the bindings document: models with the bindings of their meshes,
// pages with a background and a 12-column grid of widgets. Ids are drawn where missing, texts cut,
// the grid clamped; widgets of unknown types and records that lack what they need are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/content/bindings_doc.hpp"

namespace vorn {

std::optional<Json> normalize_glb(const Json& value, const CategoryIds& ids);
std::optional<Json> normalize_mesh_binding(const Json& value, const CategoryIds& ids);
std::optional<Json> normalize_page(const Json& value, const CategoryIds& ids);
std::optional<Json> normalize_widget(const Json& value, const CategoryIds& ids);

// The widget's "label" cut to 60 characters, or `default_label` when it holds no text.
std::string normalize_widget_label(const Json& widget, std::string_view default_label);

// A grid coordinate from a loose value: booleans count as 0 or 1, texts are trimmed and read as
// numbers, anything unusable or not finite is 0; rounded half away from zero, saturating.
std::int64_t grid_number(const Json& value);

}  // namespace vorn
