/* SPDX-License-Identifier: MIT */
/* Test fixture: a loadable module that exports no create_plugin. */
__attribute__((visibility("default"))) int not_a_plugin = 1;
