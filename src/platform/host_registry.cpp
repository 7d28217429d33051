/*
 * Adapts the registry store to a Variant-based interface and turns Variants into text. Writes take
 * strings, and reads hand back either the stored string or the caller's default.
 */
#include "swmail/host_registry.hpp"

#include <cstdio>

#include "swmail/error.hpp"

namespace swmail {

void RegistryHostRegistry::WriteValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                                      const Variant& value, std::int32_t kind) {
  const auto* text = std::get_if<std::string>(&value);
  // Numbers and other types are refused before anything is written; the kind is checked later, by
  // Registry::SetValue.
  if (!text)
    ThrowError(kErrTypeMismatch);
  registry_.SetValue(root, keyPath, valueName, RegistryValue{kind, *text});
}

Variant RegistryHostRegistry::ReadValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                                        const Variant& defaultValue) {
  auto stored = registry_.GetValue(root, keyPath, valueName);
  if (!stored)
    return defaultValue;
  return std::move(stored->data);
}

HostRegistryFactory MakeHostRegistryFactory(Registry& registry) {
  // Captures a reference, so the registry must outlive the factory.
  return [&registry]() -> std::unique_ptr<HostRegistry> {
    return std::make_unique<RegistryHostRegistry>(registry);
  };
}

std::string VariantToText(const Variant& value) {
  struct Visitor {
    std::string operator()(const Empty&) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int16_t n) const { return std::to_string(n); }
    std::string operator()(std::int32_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      char buffer[32];
      // Fifteen significant digits hide binary rounding: 0.1 gives "0.1" and 2.0 gives "2".
      std::snprintf(buffer, sizeof buffer, "%.15g", d);
      return buffer;
    }
    std::string operator()(const std::string& s) const { return s; }
    // Bytes have no text form here, so they raise a type mismatch.
    std::string operator()(const ByteArray&) const { ThrowError(kErrTypeMismatch); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace swmail
