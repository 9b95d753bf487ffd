// Test support: the four permission states and the report the program gives for each.
#pragma once

struct PermissionState {
  bool screenRecording;
  bool accessibility;
  const char* report;
};

inline constexpr PermissionState kPermissionStates[] = {
    {true, true, R"({"accessibility":true,"screenRecording":true})"},
    {true, false, R"({"accessibility":false,"screenRecording":true})"},
    {false, true, R"({"accessibility":true,"screenRecording":false})"},
    {false, false, R"({"accessibility":false,"screenRecording":false})"},
};
