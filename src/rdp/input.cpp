/*
 * Decodes one JSON value into an Input. It first splits the value into a tag and its fields,
 * accepting either an object or an array, then looks the tag up in a table and reads the fields
 * that belong to that kind. Errors come back as results with a text; a partly filled Input is not
 * returned.
 */
#include "rdp/input.hpp"

#include <array>

namespace sk {

namespace {
// The order must match Input::Kind, because deserialize_rdp_input() also indexes this table by the
// enum value: Wheel is 4, and entry 4 is "wheel". A new kind needs its entry at the same position.
constexpr std::array<std::pair<std::string_view, Input::Kind>, 10> kTags{{
    {"key", Input::Kind::Key},
    {"unicode", Input::Kind::Unicode},
    {"move", Input::Kind::Move},
    {"button", Input::Kind::Button},
    {"wheel", Input::Kind::Wheel},
    {"sync", Input::Kind::Sync},
    {"releaseAll", Input::Kind::ReleaseAll},
    {"resize", Input::Kind::Resize},
    {"certAnswer", Input::Kind::CertAnswer},
    {"close", Input::Kind::Close},
}};
}  // namespace

std::optional<Input::Kind> rdp_input_tag(std::string_view tag) {
  for (const auto& [name, kind] : kTags)
    if (name == tag) return kind;
  return std::nullopt;
}

json::JResult<Input> deserialize_rdp_input(const Json& v) {
  // Points into v, so the tag is not copied and stays valid for the whole call.
  const Json* tag = nullptr;
  Json fields;
  if (v.is_object()) {
    auto it = v.find("type");
    if (it == v.end()) return json::jfail(json::missing_field("type"));
    tag = &*it;
    // The object is copied whole, with "type" still among its fields.
    fields = v;
  } else if (v.is_array()) {
    // Checked first because the tag is read from element 0.
    if (v.empty()) return json::jfail("invalid length 0, expected tuple variant of enum Input");
    tag = &v[0];
    // Drops the tag and keeps the rest by position: ["move", 10, 20] leaves [10, 20].
    fields = Json::array();
    for (size_t i = 1; i < v.size(); ++i) fields.push_back(v[i]);
  } else {
    return json::jfail(json::invalid_type(v, "internally tagged enum Input"));
  }
  if (!tag->is_string()) return json::jfail(json::invalid_type(*tag, "variant identifier"));
  // Gathered for the unknown-variant error, which lists the accepted tags.
  std::vector<std::string_view> names;
  for (const auto& p : kTags) names.push_back(p.first);
  auto kind = rdp_input_tag(tag->get_ref<const std::string&>());
  if (!kind) return json::jfail(json::unknown_variant(tag->get_ref<const std::string&>(), names));

  Input in;
  in.kind = *kind;
  // The name given here identifies the variant in error texts.
  json::Record r(std::string("struct variant Input::") + std::string(kTags[size_t(*kind)].first));
  // Each case declares its fields in a fixed order, which matters for the array form, where values
  // have no names. The readers match the widths of the Input members; delta is the signed one,
  // since its sign gives the scroll direction.
  switch (*kind) {
    case Input::Kind::Key:
      r.required("code", in.code, json::read_u8).defaulted("ext", in.ext, json::read_bool).required("down", in.down, json::read_bool);
      break;
    case Input::Kind::Unicode:
      r.required("ch", in.ch, json::read_u16).required("down", in.down, json::read_bool);
      break;
    case Input::Kind::Move:
      r.required("x", in.x, json::read_u16).required("y", in.y, json::read_u16);
      break;
    case Input::Kind::Button:
      r.required("x", in.x, json::read_u16)
          .required("y", in.y, json::read_u16)
          .required("button", in.button, json::read_u8)
          .required("down", in.down, json::read_bool);
      break;
    case Input::Kind::Wheel:
      r.required("x", in.x, json::read_u16)
          .required("y", in.y, json::read_u16)
          .required("delta", in.delta, json::read_i16)
          .defaulted("horizontal", in.horizontal, json::read_bool);
      break;
    case Input::Kind::Sync:
      r.defaulted("caps", in.caps, json::read_bool)
          .defaulted("num", in.num, json::read_bool)
          .defaulted("scroll", in.scroll, json::read_bool);
      break;
    case Input::Kind::Resize:
      r.required("width", in.width, json::read_u16).required("height", in.height, json::read_u16);
      break;
    case Input::Kind::CertAnswer:
      r.required("accept", in.accept, json::read_bool);
      break;
    // No fields to declare, but the value still goes through r.read() below.
    case Input::Kind::ReleaseAll:
    case Input::Kind::Close:
      break;
  }
  if (auto err = r.read(fields)) return json::jfail(std::move(*err));
  return in;
}

}  // namespace sk
