// The command line the settings window tests give their offscreen application.
#pragma once

namespace vantra::optionform::testing {

inline int g_argc = 1;
inline char g_name[] = "option_form_test";
inline char* g_argv[] = {g_name, nullptr};

}  // namespace vantra::optionform::testing
