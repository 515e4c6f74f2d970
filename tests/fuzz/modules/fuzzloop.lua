-- Requires itself until the C stack's limit ends it.
return require('fuzzloop')
