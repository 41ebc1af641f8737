-- wrk script of the control endpoint benchmark: the read-only request type 54.
wrk.method = "POST"
wrk.body = '{"t":54}'
wrk.headers["Content-Type"] = "application/json"
