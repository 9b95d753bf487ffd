// The shared library's own translation unit; the exports themselves live in the bridge archive,
// which is linked whole.
