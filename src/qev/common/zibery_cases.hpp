#pragma once

namespace qev::common::zibery::tests {

void bin_dir_is_qev_home_bin_and_exists();
void platform_default_uses_localappdata_on_windows();
void qev_home_honors_env_override();
void qev_home_ignores_empty_env_override();

}  // namespace qev::common::zibery::tests
