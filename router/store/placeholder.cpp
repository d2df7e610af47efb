// Replaced as the part is built.
