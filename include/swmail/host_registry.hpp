// SWMail: the host's registry object, through which the mail layer reads and writes single registry values.
//
// The mail layer creates a fresh registry object for each of its operations (through a
// `HostRegistryFactory`) and releases it at the end of the operation. A failure of either member is an
// `Error` of the calling operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "swmail/export.hpp"
#include "swmail/registry.hpp"
#include "swmail/variant.hpp"

namespace swmail {

class SWMAIL_API HostRegistry {
 public:
  virtual ~HostRegistry() = default;
  /// Stores `value` (a Variant holding a text) as value `valueName` of key `keyPath` under `root`, with
  /// value kind `kind`; the empty name is the key's default value.
  virtual void WriteValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                          const Variant& value, std::int32_t kind) = 0;
  /// Value `valueName` of key `keyPath` under `root` as a Variant holding a text, or `defaultValue` when
  /// the key or the value does not exist.
  virtual Variant ReadValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                            const Variant& defaultValue) = 0;
};

/// Makes a fresh registry object for one operation.
using HostRegistryFactory = std::function<std::unique_ptr<HostRegistry>()>;

/// The default registry object, over a `Registry`. `WriteValue` creates a missing key, accepts only a
/// Variant holding a text (other kinds: `Error` 13) and the kinds `kRegSz` and `kRegExpandSz` (others:
/// `Error` 5); the root must be `kHkeyLocalMachine` (`Error` 5). Database failures are `Error`
/// `kErrRegistry`.
class SWMAIL_API RegistryHostRegistry : public HostRegistry {
 public:
  explicit RegistryHostRegistry(Registry& registry) : registry_(registry) {}
  void WriteValue(RegKey root, const std::string& keyPath, const std::string& valueName, const Variant& value,
                  std::int32_t kind) override;
  Variant ReadValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                    const Variant& defaultValue) override;

 private:
  Registry& registry_;
};

/// A factory that makes `RegistryHostRegistry` objects over `registry`, which must outlive the factory.
SWMAIL_API HostRegistryFactory MakeHostRegistryFactory(Registry& registry);

/// Text of a value that `ReadValue` returned: the text itself, or the empty string for Empty. Other kinds
/// are converted as the host's registry object would hand them: numbers in decimal, Booleans as "True" or
/// "False"; a byte array throws `Error` 13.
SWMAIL_API std::string VariantToText(const Variant& value);

}  // namespace swmail
