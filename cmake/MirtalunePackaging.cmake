# packaging is added separately
