"""The answer's data and rules (answer_data), the search that proves one word
is accepted (preimages), and the build step that turns the data into C++."""
