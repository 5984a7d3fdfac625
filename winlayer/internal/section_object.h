// Handle objects of sections.
#pragma once

#include <memory>

#include "handles.h"
#include "objects.h"

namespace winlayer {

class SectionObject : public HandleObject {
 public:
  SectionObject(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access);
  uint64_t size() const;
  // Maps a view; null with the last error set on failure.
  void* Map(DWORD access, uint64_t offset, size_t bytes);

 private:
  std::unique_ptr<ob::ObjectRef> ref_;
};

// Makes a handle for a section reference; generic rights are mapped.
HANDLE InsertSection(std::unique_ptr<ob::ObjectRef> ref, ACCESS_MASK access);

}  // namespace winlayer
