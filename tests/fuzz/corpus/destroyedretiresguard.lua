-- A script emits destroyed() of the sender of a looping direct connection: its guard goes at
-- the next event loop, and the host's next emission loops without bound.
host.fired:connect(host, host["fire(int)"])
host["destroyed()"](host)
