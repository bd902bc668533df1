// Shell page in a real headless Chromium against the real server (being written).
