// One named section of shared memory backed by the paging file, with the one
// view of it that this process maps.
#pragma once

#include <windows.h>

#include <string>

class CSharedSection {
 public:
  // Nothing is created or opened yet.
  CSharedSection(const wchar_t* name, DWORD maxSizeLow, DWORD maxSizeHigh = 0);
  ~CSharedSection();
  CSharedSection(const CSharedSection&) = delete;
  CSharedSection& operator=(const CSharedSection&) = delete;

  // Creates the section (or obtains the existing one of the name) and maps
  // it; with `open`, opens an existing one. Failures are reported as error
  // lines; the view is then missing.
  void CreateOrOpen(bool open);
  // Opens the section of this name inside an application container's
  // directory of the console session; a null or empty SID opens it plainly
  // by name.
  void OpenInPackage(const wchar_t* packageSid);
  // Unmaps the view, closes the handle and empties the name.
  void Close();
  // Exchanges everything with another object.
  void Swap(CSharedSection& other);

  void* view() const { return m_view; }
  HANDLE handle() const { return m_handle; }
  const std::wstring& name() const { return m_name; }
  DWORD maxSizeLow() const { return m_maxSizeLow; }
  DWORD maxSizeHigh() const { return m_maxSizeHigh; }

 private:
  void ReplaceZeroSize();
  void MapView();

  std::wstring m_name;
  DWORD m_maxSizeLow;
  DWORD m_maxSizeHigh;
  void* m_view;
  HANDLE m_handle;
};

// The section in use: created and mapped as the default section during
// static initialisation, replaced by the instance's own section at attach.
extern CSharedSection g_sharedSection;
