loads = (loads or 0) + 1
return { text = "from resources" }
