/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a loadable module whose create_plugin symbol exists but has
 * the value NULL. The build defines it as an absolute symbol at address 0.
 */
__attribute__((visibility("default"))) int null_plugin_marker = 1;
