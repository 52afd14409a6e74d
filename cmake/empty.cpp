// Keeps every module target non-empty while its folder fills up.
