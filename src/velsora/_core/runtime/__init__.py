"""Runtime pieces; the sync-to-async bridge lives in the extension module ``portal``."""
