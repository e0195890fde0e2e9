// A fresh folder for a test's files, removed with everything in it at the end.
#pragma once

#include <string>

namespace Vartel::Testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing '/'.
  const std::string& path() const { return m_path; }
  // A path inside the folder, as UTF-8 and as the wide name the platform takes.
  std::string File(const std::string& name) const { return m_path + "/" + name; }
  std::wstring WFile(const std::string& name) const;

 private:
  std::string m_path;
};

// The wide form of a UTF-8 (ASCII) path.
std::wstring Widen(const std::string& s);

}  // namespace Vartel::Testing
