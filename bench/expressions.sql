SUM(amount)
COUNT(*)
COUNT(DISTINCT customer_id)
AVG(amount)
SUM(amount) - SUM(discount)
SUM(amount * quantity)
SUM(CASE WHEN status = 'completed' THEN amount ELSE 0 END)
SUM(amount) / NULLIF(COUNT(DISTINCT order_id), 0)
MAX(ordered_at) - MIN(ordered_at)
COUNT(*) FILTER (WHERE status = 'refunded')
ROUND(AVG(amount), 2)
SUM(COALESCE(discount, 0))
MEDIAN(amount)
STDDEV(amount)
APPROX_COUNT_DISTINCT(customer_id)
1.0 * SUM(CASE WHEN channel = 'web' THEN 1 ELSE 0 END) / COUNT(*)
SUM(amount) FILTER (WHERE channel IN ('web', 'app'))
COUNT(DISTINCT CASE WHEN amount > 100 THEN customer_id END)
SUM(CAST(quantity AS BIGINT))
SUM(amount) * 100.0 / SUM(SUM(amount)) OVER ()
status = 'completed'
status <> 'cancelled'
amount > 10
amount BETWEEN 10 AND 500
channel IN ('web', 'app', 'store')
channel NOT IN ('phone')
coupon_code IS NULL
shipped_date IS NOT NULL
status = 'completed' AND amount > 0
channel = 'web' OR channel = 'app'
NOT (status = 'cancelled' OR status = 'pending')
order_date >= DATE '2024-01-01'
order_date < CURRENT_DATE - INTERVAL 30 DAY
ordered_at >= TIMESTAMP '2024-01-01 00:00:00'
date_trunc('month', order_date) = DATE '2024-03-01'
EXTRACT(year FROM order_date) = 2024
lower(status) LIKE 'comp%'
email ILIKE '%@example.org'
length(coupon_code) > 4
COALESCE(discount, 0) = 0
amount * quantity > 1000
quantity % 2 = 0
abs(amount - discount) < 5
CASE WHEN amount > 100 THEN 'large' ELSE 'small' END = 'large'
upper(substr(region, 1, 2)) = 'EU'
trim(channel) <> ''
CAST(amount AS INTEGER) > 10
customer_id IN (SELECT customer_id FROM customers WHERE country = 'DE')
EXISTS (SELECT 1 FROM returns WHERE returns.order_id = order_id)
amount > (SELECT AVG(amount) FROM orders)
regexp_matches(sku, '^A[0-9]+$')
strftime(order_date, '%Y') = '2024'
order_date BETWEEN DATE '2024-01-01' AND DATE '2024-12-31' AND status = 'completed'
(amount > 10 AND channel = 'web') OR (amount > 50 AND channel = 'store')
status IS DISTINCT FROM 'cancelled'
greatest(amount, discount) > 20
least(quantity, 10) = 10
concat(first_name, ' ', last_name) <> ''
round(amount / quantity, 2) > 3.5
CASE channel WHEN 'web' THEN 1 WHEN 'app' THEN 2 ELSE 3 END < 3
