# agent
id = "3f7c1e0a"
token = "t" // inline
gateway = "10.1.2.3:9090"
debug = true
rate = -1.5e3
/* block */ secret = null
