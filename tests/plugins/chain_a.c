/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a library with no search path of its own that needs
 * another (testdep.c, as libdurudur_chain_b.so). The loader looks for that
 * one in the RPATH of the plug-in that brought this library in
 * (rpath_plugin.c): the search a library inherits from its loaders.
 */
int durudur_testdep_value(void);

int durudur_chain_value(void)
{
    return durudur_testdep_value() + 1;
}
