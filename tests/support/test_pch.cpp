// The unit of virezov_test_pch, the target whose precompiled header every test
// binary reuses (virezov_test_pch in the top CMakeLists.txt). It compiles
// nothing of its own.
