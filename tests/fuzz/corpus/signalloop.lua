-- A signal connected straight to a slot that emits it, once directly and through a child.
host.fired:connect(host, host["fire(int)"])
host.fired:connect(host.child, host.child["fire(int)"])
host.child.fired:connect(host, host["fire(int)"])
host:fire(1)
host.fired:disconnect(host)
return host.child.count
