# Filled in with the signature work.
