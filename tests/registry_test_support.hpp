// Test helpers: a registry database of its own, in a private temporary folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_folder.hpp"
#include "swmail/registry.hpp"

namespace swmail::test {

/// A registry database of its own, in a temporary folder.
struct TempRegistry {
  TempFolder folder;
  std::filesystem::path file = folder.Path() / "registry.db";
  std::unique_ptr<Registry> registry = std::make_unique<Registry>(file);
  Registry& operator*() { return *registry; }
  Registry* operator->() { return registry.get(); }
};

}  // namespace swmail::test
