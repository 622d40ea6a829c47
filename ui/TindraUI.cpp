// editor (being written)
