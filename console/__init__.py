"""The program's texts (texts_data), and the build step that encodes them."""
