puts "[info tclversion] [info library]"
