import zelvo_analytics as za

session = za.Session("PyShop", "1.0")
page_view = za.DataClass("Page view", "page_view", "1", [
    za.Field("Page", "page", "string(64)", nullable=False), za.Field("Load time", "ms", "integer")])
session.register_data_class(page_view)
for page, ms in [("home", 120), ("cart", 80), ("checkout", 95)]:
    session.collect_event(page_view, {"page": page, "ms": ms})
result = session.send_events()
print("sent:", result.name, session.last_failure if not result.ok else "")
raise SystemExit(0 if result.ok else 1)
