-- raises while it loads
error("broken on purpose")
