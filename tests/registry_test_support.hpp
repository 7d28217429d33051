// Test helpers: a private temporary folder, and a registry database inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "swmail/registry.hpp"

namespace swmail::test {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "swmail-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

/// A registry database of its own, in a temporary folder.
struct TempRegistry {
  TempFolder folder;
  std::filesystem::path file = folder.Path() / "registry.db";
  std::unique_ptr<Registry> registry = std::make_unique<Registry>(file);
  Registry& operator*() { return *registry; }
  Registry* operator->() { return registry.get(); }
};

}  // namespace swmail::test
