# modbus-tcp configuration, HCL (flat key = value attributes)
id = "example-agent"
token = "example-token"
gateway = "127.0.0.1:9090"
debug = false
controller-id = "plant-a"
controller-secret = "example-secret"
# Prometheus metrics on /metrics of this address, e.g. "127.0.0.1:9102" (empty: off)
metrics = ""
