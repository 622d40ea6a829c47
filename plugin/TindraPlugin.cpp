// plug-in class (being written)
