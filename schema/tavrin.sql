-- Tables of the course grants and of the order processing log.
-- The service never creates or alters them; load this file before it starts.
-- Order numbers and course codes are identifiers: their columns compare bytes exactly
-- (no case or accent folding, no padding of trailing blanks).

CREATE TABLE IF NOT EXISTS `user_course` (
  `id` INT(11) NOT NULL AUTO_INCREMENT,
  `sso_id` INT(11) NOT NULL COMMENT '学员id',
  `kh_size_coding` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '' COMMENT ' 课货编码',
  `order_sn` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '0' COMMENT '订单编号',
  `type` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课类型',
  `source` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课来源',
  `start_time` INT(10) NOT NULL DEFAULT 0 COMMENT '开始时间',
  `end_time` INT(10) NOT NULL DEFAULT 0 COMMENT '结束时间',
  `sku_id` VARCHAR(50) NOT NULL DEFAULT '' COMMENT 'sku_id',
  `sell_goods_coding` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '货品id',
  `created_by` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '工号',
  `created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '创建时间',
  PRIMARY KEY (`id`),
  -- duplicate check: sso_id + order_sn
  KEY `idx_sso_order` (`sso_id`, `order_sn`),
  -- query service: sso_id [+ source + type], newest first
  KEY `idx_sso_source_type` (`sso_id`, `source`, `type`, `id`),
  KEY `idx_order_sn` (`order_sn`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `user_course_log` (
  `id` INT(11) NOT NULL AUTO_INCREMENT,
  `sso_id` INT(11) NOT NULL COMMENT '学员id',
  `kh_size_coding` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '' COMMENT ' 课货编码',
  `order_sn` VARCHAR(50) COLLATE utf8mb4_nopad_bin NOT NULL DEFAULT '0' COMMENT '订单编号',
  `type` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课类型',
  `source` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '开课来源',
  `start_time` INT(10) NOT NULL DEFAULT 0 COMMENT '开始时间',
  `end_time` INT(10) NOT NULL DEFAULT 0 COMMENT '结束时间',
  `sku_id` VARCHAR(50) NOT NULL COMMENT 'skuId',
  `goods_id` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '商品id',
  `goods_name` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '商品名称',
  `sell_goods_coding` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '货品id',
  `is_success` TINYINT(5) NOT NULL DEFAULT 0 COMMENT '是否开课成功',
  `order_created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '订单创建时间',
  `created_by` VARCHAR(50) NOT NULL DEFAULT '' COMMENT '创建人',
  `created_at` INT(10) NOT NULL DEFAULT 0 COMMENT '创建时间',
  PRIMARY KEY (`id`),
  KEY `idx_sso_order` (`sso_id`, `order_sn`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- How far the opening of each order has come, so that a later delivery of the order
-- resumes where an earlier one stopped instead of repeating outside calls that succeeded,
-- and so that every delivery counts the same runs of the workflow. Written only by
-- consumeOrder; a row per order the workflow has run for.
CREATE TABLE IF NOT EXISTS `user_course_progress` (
  -- MD5 (hex) of "<sso_id>:<order_sn>": order numbers have no length limit here
  `order_key` CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `sso_id` INT(11) NOT NULL DEFAULT 0,
  `order_sn` TEXT COLLATE utf8mb4_bin NOT NULL,
  -- runs of the workflow started for the order (each delivery that did work)
  `runs` INT(10) NOT NULL DEFAULT 0,
  -- the steps done: 1 outline, 2 packages, 3 student, 4 classes, 5 enrolment, 6 status,
  -- 7 opened
  `step` TINYINT(5) NOT NULL DEFAULT 0,
  -- what the outline and package replies said (JSON), once read
  `plan` MEDIUMTEXT COLLATE utf8mb4_bin NULL,
  -- the student's name and account name at the SSO service (JSON), once read
  `student` TEXT COLLATE utf8mb4_bin NULL,
  -- 1 once the order was given up (its last run failed; dead-lettered when a topic is set)
  `given_up` TINYINT(5) NOT NULL DEFAULT 0,
  `updated_at` INT(10) NOT NULL DEFAULT 0,
  PRIMARY KEY (`order_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
