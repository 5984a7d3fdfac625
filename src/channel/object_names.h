// The names of an instance's kernel objects and window. %d is the instance
// id in decimal, a negative id with its minus sign. No name carries a
// Global or Local prefix: all live in the session's namespace.
#pragma once

// Created by every process at start-up; the section of instance 0.
inline constexpr wchar_t kDefaultSectionName[] = L"CorvalightSkyglassData";
// Created by the controlling process for every other instance.
inline constexpr wchar_t kInstanceSectionFormat[] = L"CorvalightSkyglassData_%d";
inline constexpr wchar_t kNewCommandEventFormat[] = L"CorvalightSkyglassNewCommandEvent%d";
inline constexpr wchar_t kReadyForCommandEventFormat[] = L"CorvalightSkyglassReadyForCommandEvent%d";
// The controlling process's single-instance mutex, one for all instances.
inline constexpr wchar_t kMultirunMutexName[] = L"CorvalightMultirunMutex";
// The window title of a non-zero instance; instance 0 uses the class name.
inline constexpr wchar_t kInstanceTitleFormat[] = L"CorvalightSkyglassWindowClass%d";

// Every section this program makes holds exactly one record.
inline constexpr unsigned kControlBlockBytes = 32;
