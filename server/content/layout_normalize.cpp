/*
 * Rebuilds loosely typed JSON records as new objects, key by key, so a member that no normaliser
 * here reads is not carried over. A page passes its widgets one by one to the widget normaliser,
 * and a model does the same with its mesh bindings; an empty result drops that entry alone, and
 * the rest keep their order. Slot widgets and mesh bindings are kept only when their category is
 * in the given ids, so that set must be complete before any of this runs. The input is never
 * changed, and nothing is kept between calls.
 */
#include "server/content/layout_normalize.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/ascii_text.hpp"
#include "server/content/json_fields.hpp"
#include "server/auth/auth_text.hpp"
#include "server/util/text.hpp"

namespace vorn {

namespace {

using namespace content_fields;

// The limit for a widget's "label" caption; the longer one below is for the "text" of a widget
// whose type is "label".
constexpr std::size_t LABEL_CHARS = 60;
constexpr std::size_t LABEL_TEXT_CHARS = 200;
constexpr std::size_t URL_CHARS = 500;
constexpr std::int64_t GRID_COLUMNS = 12;
constexpr std::int64_t UNSET_SIZE = 2;  // a widget's width or height when none is given

// A whole text read as a decimal floating-point number ("2", "-0.5", "1e3", "inf", "+3"), or nothing.
// Nothing may precede or follow the number, white space included.
std::optional<double> parse_float_text(std::string_view text) {
    std::string_view digits = text;
    // std::from_chars takes a leading minus but no plus, so one plus is removed here. The sign
    // check after it keeps "+-3" from being read as -3.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-') || digits.starts_with('+')) return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
    if (unsigned_part.size() > 3 && ascii_lower_char(unsigned_part[0]) == 'n' &&
        unsigned_part.find('(') != std::string_view::npos)
        return std::nullopt;  // "nan(...)" is C's spelling only
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
    // Parsing stops at the first character that doesn't fit, so "2px" or "2 " ends short of the
    // text's end and is refused whole.
    if (end != digits.data() + digits.size()) return std::nullopt;
    // On this error from_chars leaves `value` untouched, so returning it would turn "1e999" into
    // 0. The copy into a string gives strtod the terminating zero that a string_view lacks.
    if (ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero, signed as written.
        return std::strtod(std::string(digits).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// "z": a stacking order, kept as a floating-point number; nothing when it is no number.
std::optional<Json> stacking_order(const Json& widget) {
    const Json* value = member(widget, "z");
    if (!value) return std::nullopt;
    double z = 0;
    if (value->is_number()) z = value->get<double>();
    else if (value->is_string()) {
        auto parsed = parse_float_text(value->get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        z = *parsed;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(z)) return Json(nullptr);
    return Json(z);
}

// Only a JSON true counts; 1 and "true" give false.
bool bool_or_false(const Json& record, std::string_view key) {
    const Json* value = member(record, key);
    return value && value->is_boolean() && value->get<bool>();
}

// A given id is kept as it is and not compared with those of other records. A record without one
// gets a different id on each pass, so the normalised result has to be stored for the id to last.
Json id_or_new(const Json& record) {
    const std::string* id = non_empty_text(record, "id");
    return id ? Json(*id) : Json(short_random_id());
}

Json name_or_untitled(const Json& record) {
    const std::string* name = non_empty_text(record, "name");
    // The cut can leave nothing: a long name that starts with 60 blanks becomes empty and then
    // "Untitled", while a short name of blanks needs no cut and stays.
    std::string shown = name ? cut_shown_text(*name, NAME_CHARS) : std::string();
    return shown.empty() ? Json("Untitled") : Json(shown);
}

// A "3d" background without a model id becomes null even when it has a "url". For any other type
// only the "url" is kept, and an empty one is kept too.
Json page_background(const Json& page) {
    const Json& background = member_or_null(page, "background");
    const std::string* type = text(background, "type");
    if (type && *type == "3d") {
        const std::string* glb = non_empty_text(background, "glbId");
        if (!glb) return nullptr;
        return Json{{"type", "3d"}, {"glbId", *glb}};
    }
    if (const std::string* url = text(background, "url")) return Json{{"url", *url}};
    return nullptr;
}

// Copies the non-empty text under `key`; false when there is none (the widget is then dropped).
bool put_needed(Json& out, const Json& widget, std::string_view key) {
    const std::string* value = non_empty_text(widget, key);
    if (!value) return false;
    out[std::string(key)] = *value;
    return true;
}

bool put_needed_url(Json& out, const Json& widget) {
    const std::string* url = non_empty_text(widget, "url");
    if (!url) return false;
    out["url"] = truncate_chars(*url, URL_CHARS);
    return true;
}

// The keys of each widget type after the common ones; false drops the widget.
bool put_type_keys(Json& out, const std::string& type, const Json& widget, const CategoryIds& ids) {
    if (type == "slot") {
        const std::string* category = text(widget, "cat");
        if (!category || !ids.contains(*category)) return false;
        out["cat"] = *category;
        if (!put_needed(out, widget, "slotId")) return false;
        // Missing or null leaves the key out, so "not set" stays distinct from false; any other
        // value that isn't true is stored as false.
        const Json* show_level = member(widget, "showLevel");
        if (show_level && !show_level->is_null()) out["showLevel"] = show_level->is_boolean() && show_level->get<bool>();
        return true;
    }
    if (type == "macro") return put_needed(out, widget, "macroId");
    if (type == "label") {
        const std::string* label_text = text(widget, "text");
        out["text"] = label_text ? truncate_chars(*label_text, LABEL_TEXT_CHARS) : std::string();
        return true;
    }
    if (type == "camera") return put_needed(out, widget, "cameraId");
    if (type == "appUrl") {
        out["label"] = normalize_widget_label(widget, "Link");
        if (!put_needed_url(out, widget)) return false;
        out["openInNewTab"] = bool_or_false(widget, "openInNewTab");
        return true;
    }
    if (type == "pageLink") {
        out["label"] = normalize_widget_label(widget, "Link");
        return put_needed(out, widget, "targetPageId");
    }
    if (type == "webObject") {
        out["label"] = normalize_widget_label(widget, "Web Object");
        return put_needed_url(out, widget);
    }
    if (type == "varDisplay") {
        out["label"] = normalize_widget_label(widget, "Value");
        if (!put_needed(out, widget, "instanceId") || !put_needed(out, widget, "stateId")) return false;
        if (const std::string* suffix = non_empty_text(widget, "stateSuffix")) out["stateSuffix"] = *suffix;
        return true;
    }
    return false;
}

// Each name listed here needs its own branch in put_type_keys, or widgets of that type are dropped
// by its final return.
bool is_widget_type(const std::string& type) {
    static constexpr std::string_view types[] = {"slot",    "macro",    "label",     "camera",
                                                 "appUrl",  "pageLink", "webObject", "varDisplay"};
    for (auto known : types)
        if (known == type) return true;
    return false;
}

bool is_moving_animation(std::string_view type) { return type == "rotate" || type == "slide" || type == "roller"; }

bool is_animation(std::string_view type) { return is_moving_animation(type) || type == "light" || type == "pulse"; }

}  // namespace

std::int64_t grid_number(const Json& value) {
    double number = 0;
    if (value.is_boolean()) number = value.get<bool>() ? 1 : 0;
    else if (value.is_number()) number = value.get<double>();
    else if (value.is_string()) number = parse_float_text(trim_white_space(value.get_ref<const std::string&>())).value_or(0);
    if (!std::isfinite(number)) return 0;
    double rounded = std::round(number);  // halves away from zero
    // The largest int64 has no exact double, but 2^63 has, hence >= here. -2^63 is itself a valid
    // int64, hence the strict < below. Casting a double outside that range would be undefined
    // behaviour.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (rounded >= limit) return std::numeric_limits<std::int64_t>::max();
    if (rounded < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::string normalize_widget_label(const Json& widget, std::string_view default_label) {
    const std::string* label = text(widget, "label");
    // The default stands in only for a missing or non-text label; an empty label stays empty.
    return label ? cut_shown_text(*label, LABEL_CHARS) : std::string(default_label);
}

std::optional<Json> normalize_widget(const Json& value, const CategoryIds& ids) {
    const std::string* type = text(value, "type");
    if (!type || !is_widget_type(*type)) return std::nullopt;
    Json out = Json::object();
    out["id"] = id_or_new(value);
    out["type"] = *type;
    out["x"] = std::clamp<std::int64_t>(grid_number(member_or_null(value, "x")), 0, GRID_COLUMNS - 1);
    out["y"] = std::max<std::int64_t>(grid_number(member_or_null(value, "y")), 0);
    // Zero stands for "not given", which also covers unreadable values and those that round to 0:
    // 0.4 gives 2, while -3 gives 1 and 20 gives 12. Height follows the same rule without an upper
    // bound.
    std::int64_t w = grid_number(member_or_null(value, "w"));
    out["w"] = w == 0 ? UNSET_SIZE : std::clamp<std::int64_t>(w, 1, GRID_COLUMNS);
    std::int64_t h = grid_number(member_or_null(value, "h"));
    out["h"] = h == 0 ? UNSET_SIZE : std::max<std::int64_t>(h, 1);
    out["locked"] = bool_or_false(value, "locked");
    if (auto z = stacking_order(value)) out["z"] = std::move(*z);
    if (!put_type_keys(out, *type, value, ids)) return std::nullopt;
    return out;
}

std::optional<Json> normalize_page(const Json& value, const CategoryIds& ids) {
    if (!value.is_object()) return std::nullopt;
    Json out = Json::object();
    out["id"] = id_or_new(value);
    out["name"] = name_or_untitled(value);
    out["background"] = page_background(value);
    Json widgets = Json::array();
    if (const Json* listed = member(value, "widgets"); listed && listed->is_array()) {
        for (const Json& entry : *listed)
            if (auto widget = normalize_widget(entry, ids)) widgets.push_back(std::move(*widget));
    }
    out["widgets"] = std::move(widgets);
    return out;
}

std::optional<Json> normalize_mesh_binding(const Json& value, const CategoryIds& ids) {
    const std::string* category = text(value, "cat");
    if (!category || !ids.contains(*category)) return std::nullopt;
    const std::string* binding = non_empty_text(value, "id");
    if (!binding) return std::nullopt;
    Json out = Json::object();
    out["cat"] = *category;
    out["id"] = *binding;
    const std::string* animation = text(value, "animType");
    // An unknown animation doesn't drop the binding; it is stored as an empty text, without "axis"
    // and "dir".
    std::string type = animation && is_animation(*animation) ? *animation : std::string();
    out["animType"] = type;
    if (is_moving_animation(type)) {
        const std::string* axis = text(value, "axis");
        out["axis"] = axis && (*axis == "x" || *axis == "y" || *axis == "z") ? *axis : std::string("x");
        const Json* dir = member(value, "dir");
        // Only the integer -1 reverses; -1.0, "-1" and a missing value all give 1.
        bool reversed = dir && dir->is_number_integer() && dir->get<std::int64_t>() == -1;
        out["dir"] = reversed ? -1 : 1;
    }
    return out;
}

std::optional<Json> normalize_glb(const Json& value, const CategoryIds& ids) {
    if (!value.is_object()) return std::nullopt;
    Json out = Json::object();
    out["id"] = id_or_new(value);
    out["name"] = name_or_untitled(value);
    const std::string* url = non_empty_text(value, "url");
    out["url"] = url ? Json(*url) : Json(nullptr);
    Json meshes = Json::object();
    if (const Json* submitted = member(value, "meshBindings"); submitted && submitted->is_object()) {
        // Mesh names are already unique in the submitted object.
        for (auto& [mesh, binding] : submitted->get_ref<const Json::object_t&>())
            if (auto kept = normalize_mesh_binding(binding, ids)) append_new_member(meshes, mesh, std::move(*kept));
    }
    out["meshBindings"] = std::move(meshes);
    return out;
}

}  // namespace vorn
