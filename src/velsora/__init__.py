"""velsora: the package around the native runtime."""
