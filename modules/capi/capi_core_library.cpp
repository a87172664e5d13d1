// The shared library's own translation unit. The exported zq_ functions live
// in the capi module's archive, which is linked whole into this library.
